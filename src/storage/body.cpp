#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "storage/destination.h"

namespace tarnwell::storage {

Result<size_t> Body::ReadAt(int64_t, std::span<char>) {
  return Fail(Error("body has no random access"));
}

FileBody::FileBody(int fd) : fd_(fd) {
  struct stat st {};
  off_t pos = ::lseek(fd, 0, SEEK_CUR);
  if (pos >= 0) start_ = pos;
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && pos >= 0)
    size_ = std::max<int64_t>(0, st.st_size - pos);
}

Result<size_t> FileBody::Read(std::span<char> buf) {
  for (;;) {
    ssize_t n = ::read(fd_, buf.data(), buf.size());
    if (n >= 0) return size_t(n);
    if (errno != EINTR) return Fail(ErrnoError(errno).Wrap("read"));
  }
}

Result<size_t> FileBody::ReadAt(int64_t off, std::span<char> buf) {
  if (!size_) return Body::ReadAt(off, buf);
  size_t done = 0;
  while (done < buf.size()) {
    ssize_t n = ::pread(fd_, buf.data() + done, buf.size() - done, start_ + off + int64_t(done));
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(ErrnoError(errno).Wrap("read"));
    }
    if (n == 0) break;
    done += size_t(n);
  }
  return done;
}

void FileBody::SkipToEnd() {
  ::lseek(fd_, 0, SEEK_END);
}

Result<size_t> StringBody::Read(std::span<char> buf) {
  size_t n = std::min(buf.size(), data_.size() - pos_);
  std::memcpy(buf.data(), data_.data() + pos_, n);
  pos_ += n;
  return n;
}

Result<size_t> StringBody::ReadAt(int64_t off, std::span<char> buf) {
  if (off < 0 || size_t(off) >= data_.size()) return size_t(0);
  size_t n = std::min(buf.size(), data_.size() - size_t(off));
  std::memcpy(buf.data(), data_.data() + off, n);
  return n;
}

Result<size_t> StreamBody::Read(std::span<char> buf) {
  in_.read(buf.data(), std::streamsize(buf.size()));
  auto n = size_t(in_.gcount());
  if (in_.bad()) return Fail(Error("read: stream error"));
  return n;
}

Status FileSink::WriteAt(int64_t off, std::span<const char> data) {
  while (!data.empty()) {
    ssize_t n = ::pwrite(fd_, data.data(), data.size(), off);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(ErrnoError(errno).Wrap("write"));
    }
    data = data.subspan(size_t(n));
    off += n;
  }
  return Ok();
}

std::string normalizeKey(std::string_view key) {
  std::string k(key);
  if (!k.empty() && k[0] == '/') k.erase(0, 1);
  for (auto& c : k) {
    if (c == '\\') c = '/';
  }
  return k;
}

}  // namespace tarnwell::storage
