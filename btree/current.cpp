// The calling thread's current instance, and the calls of btree.h without an instance, which
// work on it.
#include <memory>

#include "btree/internal.h"

namespace isam {

namespace {

// Per thread, so that two threads never meet in an instance they did not ask for: the one a
// Use binds, and the thread's own default, made at its first use.
thread_local Isam* bound = nullptr;
// Lives as long as its thread: the instance is destroyed at thread exit, so a handle taken from it
// means nothing in another thread.
thread_local std::unique_ptr<Isam> ownDefault;

}  // namespace

// A binding wins over the default, so a thread that makes its calls under a Use never builds one.
// Once built, the default stays the same object, and handles opened on it serve later calls.
Isam& current() {
    if (bound != nullptr) return *bound;
    if (!ownDefault) ownDefault = std::make_unique<Isam>();
    return *ownDefault;
}

// previous_ takes the old binding before the body replaces it, which lets Uses nest. Only the
// address of db is kept, so db must outlive the Use.
Use::Use(Isam& db) : previous_(bound) { bound = &db; }
// Uses must end in reverse order, on the thread that made them. With A bound and then B, ending B
// brings back A, and ending A brings back null, hence the default.
Use::~Use() { bound = previous_; }

}  // namespace isam

using isam::current;

int16_t lioCreat(const char* path, int16_t length, int16_t type, int16_t dupflag) {
    return lioCreat(current(), path, length, type, dupflag);
}
// The handle is a slot number in the current instance's table, so later calls with it must run
// under the same binding.
int16_t lioOpen(const char* path) { return lioOpen(current(), path); }
int16_t lioBadOpen(const char* path) { return lioBadOpen(current(), path); }
int16_t lioCreatIn(const char* folder, const char* name, int16_t length, int16_t type, int16_t dupflag) {
    return lioCreatIn(current(), folder, name, length, type, dupflag);
}
int16_t lioOpenIn(const char* folder, const char* name) { return lioOpenIn(current(), folder, name); }
int16_t lioBadOpenIn(const char* folder, const char* name) { return lioBadOpenIn(current(), folder, name); }
int16_t lioFlush(int16_t h) { return lioFlush(current(), h); }
int16_t lioClose(int16_t h) { return lioClose(current(), h); }
int16_t lioCloseAll() { return lioCloseAll(current()); }
int16_t lioRelease(int16_t h) { return lioRelease(current(), h); }
IRec* lioIRec(int16_t h) { return lioIRec(current(), h); }
int32_t lioSize(int16_t h) { return lioSize(current(), h); }
int16_t lioPSize(int16_t h) { return lioPSize(current(), h); }
int16_t lioDup(int16_t h) { return lioDup(current(), h); }

int16_t lioRead(int16_t h, int32_t recno, void* buf) { return lioRead(current(), h, recno, buf); }
int16_t lioWrite(int16_t h, int32_t recno, const void* buf) { return lioWrite(current(), h, recno, buf); }
int32_t lioAvl(int16_t h) { return lioAvl(current(), h); }
int16_t lioFree(int16_t h, int32_t recno) { return lioFree(current(), h, recno); }

int32_t lioInsert(int16_t h, const void* key, int32_t recno) { return lioInsert(current(), h, key, recno); }
int32_t lioSearch(int16_t h, const void* key) { return lioSearch(current(), h, key); }
int32_t lioSrPrtl(int16_t h, const void* key, void* out) { return lioSrPrtl(current(), h, key, out); }
int32_t lioFirst(int16_t h, void* out) { return lioFirst(current(), h, out); }
int32_t lioLast(int16_t h, void* out) { return lioLast(current(), h, out); }
int32_t lioNext(int16_t h, void* out) { return lioNext(current(), h, out); }
int32_t lioPrev(int16_t h, void* out) { return lioPrev(current(), h, out); }
int32_t lioSerNum(int16_t h, const void* key, int32_t recno) { return lioSerNum(current(), h, key, recno); }
// A null key deletes by the key held in the slot, so the search that put it there must have used
// the same instance.
int32_t lioDelete(int16_t h, const void* key) { return lioDelete(current(), h, key); }
