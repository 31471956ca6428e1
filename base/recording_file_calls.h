#pragma once
// For tests: the real file calls, each one also written down as "<call> <path>" (a rename as
// "rename <from> -> <to>"), with the path of the file a descriptor was opened on. Open and close
// are left out of the record: the order of writes, flushes and renames is what matters.

#include <map>
#include <string>
#include <vector>

#include "base/durable_file.h"

namespace kivo::base::testing {

class RecordingFileCalls final : public FileCalls {
  public:
    std::vector<std::string> calls;

    int open(const char* path, int flags, mode_t mode) override {
        const int fd = FileCalls::open(path, flags, mode);
        if (fd >= 0)
            paths_[fd] = path;
        return fd;
    }
    ssize_t write(int fd, const void* data, std::size_t size) override {
        if (calls.empty() || calls.back() != "write " + paths_[fd])
            calls.push_back("write " + paths_[fd]);
        return FileCalls::write(fd, data, size);
    }
    int fsync(int fd) override {
        calls.push_back("fsync " + paths_[fd]);
        return FileCalls::fsync(fd);
    }
    int close(int fd) override {
        paths_.erase(fd);
        return FileCalls::close(fd);
    }
    int rename(const char* from, const char* to) override {
        calls.push_back(std::string("rename ") + from + " -> " + to);
        return FileCalls::rename(from, to);
    }

  private:
    std::map<int, std::string> paths_;
};

}  // namespace kivo::base::testing
