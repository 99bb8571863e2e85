/*
 * Adapts open files, memory strings and input streams to the Body interface that uploads read
 * from, and an open file to the Sink that downloads write to. Sequential reads advance the source
 * and give 0 at its end, while ReadAt counts from where reading started. A body of unknown size
 * falls back to the base ReadAt, which fails.
 */
#include <algorithm>
#include <cstring>

#include "storage/destination.h"

namespace tarnwell::storage {

Result<size_t> Body::ReadAt(int64_t, std::span<char>) {
  return Fail(Error("body has no random access"));
}

FileBody::FileBody(platform::File& f) : f_(f) {
  // Size and offsets count from the current position: a 100-byte file standing at 40 has size 60,
  // and ReadAt(0) reads its byte 40. A position past the end gives size 0.
  auto pos = f.Position();
  if (pos) start_ = *pos;
  if (auto size = f.RegularSize(); size && pos) size_ = std::max<int64_t>(0, *size - *pos);
}

Result<size_t> FileBody::Read(std::span<char> buf) {
  auto n = f_.Read(buf);
  if (!n) return Fail(n.error().Wrap("read"));
  return *n;
}

Result<size_t> FileBody::ReadAt(int64_t off, std::span<char> buf) {
  if (!size_) return Body::ReadAt(off, buf);
  auto n = f_.ReadAt(start_ + off, buf);
  if (!n) return Fail(n.error().Wrap("read"));
  return *n;
}

void FileBody::SkipToEnd() {
  (void)f_.Seek(0, platform::File::Whence::End);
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
  // A short last block sets eof and fail but not bad, so its bytes are still returned.
  if (in_.bad()) return Fail(Error("read: stream error"));
  return n;
}

Status FileSink::WriteAt(int64_t off, std::span<const char> data) {
  if (auto st = f_.WriteAllAt(off, std::string_view(data.data(), data.size())); !st) {
    return Fail(st.error().Wrap("write"));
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
