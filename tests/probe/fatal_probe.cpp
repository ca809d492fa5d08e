// The program with one test seam set before it starts, for the program tests that drive the
// fatal stops through a real terminal:
//
//   parcelon-repair-probe page-stack [ARGS]  the file library's page stack counts as full from
//                                            its first block, so the first node a repair reads
//                                            or makes is the fatal stop of status 255;
//   parcelon-repair-probe read-fault [ARGS]  every file read fails with EIO, so the first one
//                                            brings up the disk-error prompt.
//
// ARGS are the program's own.
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <vector>

#include "app/program.h"
#include "btree/isam.h"
#include "platform/files/dosfile.h"

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: parcelon-repair-probe page-stack|read-fault [ARGS]\n");
        return 64;
    }
    if (std::strcmp(argv[1], "page-stack") == 0) {
        isam::current().pageLimit = 0;
    } else if (std::strcmp(argv[1], "read-fault") == 0) {
        file_inject_fault(FileOp::Read, 1, EIO, 1000000);
    } else {
        std::fprintf(stderr, "unknown seam %s\n", argv[1]);
        return 64;
    }
    std::vector<char*> args{argv[0]};
    for (int i = 2; i < argc; ++i) args.push_back(argv[i]);
    args.push_back(nullptr);
    return repair_main(static_cast<int>(args.size()) - 1, args.data());
}
