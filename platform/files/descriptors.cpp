// The descriptor numbers the system hands out.
#include <fcntl.h>
#include <unistd.h>

#include "platform/files/dosfile.h"

int file_lowest_free_descriptor() {
    // The system gives every open the lowest descriptor free: an open of the root folder shows
    // which one that is, and closing it leaves everything as it was.
    const int fd = ::open("/", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return -1;
    ::close(fd);
    return fd;
}
