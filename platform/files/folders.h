#pragma once
// Folders, and the files in them reached by name relative to an open folder (openat and its
// kind), for the calls that copy and replace whole files: the backup and the restore. A folder
// is opened once; every file in it is then reached through that descriptor, so that a folder
// swapped for a link part way through leads nowhere else. No call follows a symbolic link in
// the name it is given relative to a folder.
//
// Every call counts in the file layer's seam (dosfile.h) and can be failed there: Open and
// Close for descriptors, Rename, Delete (unlink, removal of a folder), MakeFolder, SyncFolder,
// Flush, and Owner for the attributes. A failure is recorded as the last one (file_last_failure)
// with the name made absolute; these calls never ask the critical-error hook.
#include <sys/stat.h>

#include <string>
#include <vector>

#include "platform/files/dosfile.h"

// Opens the folder path (as the user named it; links in it are followed; an anchored folder is
// the one its anchor opened) for the calls below; descriptor or -1. Close it with file_close.
int folder_open(const char* path);
// Opens the folder name inside dir, never through a link (ELOOP/ENOTDIR); descriptor or -1.
int folder_open_at(int dir, const char* name);
// The regular file name inside dir, for reading, or for reading and writing; descriptor or -1.
int file_open_read_at(int dir, const char* name);
int file_open_at(int dir, const char* name);
// Creates name inside dir exclusively (EEXIST when the name is taken, by a link or anything
// else), for writing, given like's ownership (file_create); descriptor or -1.
int file_create_at(int dir, const char* name, const FileOwnership& like = {});
// Renames from (in fromDir) to to (in toDir), replacing to when it is a file; 0 or -1.
int file_rename_at(int fromDir, const char* from, int toDir, const char* to);
// Renames from to to only when no entry is called to (EEXIST else); 0 or -1.
int file_rename_new_at(int fromDir, const char* from, int toDir, const char* to);
// Removes the entry name of dir (a file or a link, never what a link leads to); 0 or -1.
int file_unlink_at(int dir, const char* name);
// Makes the folder name inside dir with mode (the umask applies; folder_set_mode after it
// tells the mode exactly); 0 or -1 (EEXIST when the name is taken).
int folder_make_at(int dir, const char* name, unsigned mode);
// Removes the folder name inside dir and everything in it; links in it are removed, never
// followed. 0 or -1 (the first failure; it removes what it can).
int folder_remove_at(int dir, const char* name);
// Makes the entries of the folder (names made, renamed, removed) reach the disk; 0 or -1.
int folder_sync(int dir);
// The names in the folder (without "." and ".."), sorted; false when it cannot be listed.
bool folder_names(int dir, std::vector<std::string>& names);
// The attributes of name inside dir, of the link itself when it is one; false with errno set.
bool file_stat_at(int dir, const char* name, struct stat& st);
// Gives the open file fd the mode of like (permission bits), and its owner and group when
// owner (root only), and its access and change times when times; 0 or -1 (FileOp::Owner).
int file_set_attributes(int fd, const struct stat& like, bool owner, bool times);
// Closes fd, a file just written, and gives it the attributes of like (as file_set_attributes,
// times included) once the last of its bytes has reached it, so that nothing changes its time
// after; 0 or -1 (the descriptor is released all the same).
int file_close_with_attributes(int fd, const struct stat& like, bool owner);
// While an anchor lives, every name of the file layer (dosfile.h) whose folder part is folder
// (spelled as given, "box" or "box/") is reached through that folder's descriptor, opened once
// when the first anchor of it was made: a folder renamed, or swapped for a link, while a
// repair works in it does not lead the repair's opens, creates and deletes elsewhere. Anchors
// of one folder nest, from any thread. A folder that cannot be opened is not anchored.
class FolderAnchor {
public:
    explicit FolderAnchor(const std::string& folder);
    ~FolderAnchor();
    FolderAnchor(const FolderAnchor&) = delete;
    FolderAnchor& operator=(const FolderAnchor&) = delete;

private:
    std::string key_;
};

// A name no one can guess: prefix, then random letters and digits from the system's source.
std::string unpredictable_name(const std::string& prefix);
