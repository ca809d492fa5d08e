/*
 * Tests for a file by path; a null path counts as absent.
 */
#include "btree/system.h"

#include "platform/files/dosfile.h"

int16_t exist(const char* path) { return path != nullptr && file_exists(path) ? 1 : 0; }
