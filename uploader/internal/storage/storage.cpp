/*
 * Stores file bodies under string keys, either in a plain directory or in an S3 bucket, behind one
 * interface. Whole-file writes and S3 parts pass through ExactReader, which turns a body of the
 * wrong length into an error; a failed whole-file write then removes what it stored. The directory
 * uses the key itself as file name, while the bucket spreads objects over folders derived from the
 * key. Only the bucket takes multipart uploads: the caller keeps the upload id and the parts
 * between calls and brings them back to commit.
 */
#include "uploader/internal/storage/storage.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "platform/core/path.h"
#include "uploader/internal/utils/utils.h"

namespace uploader::internal::storage {

namespace {

using model::File;
using model::FilePart;

// Byte length of the first n UTF-8 characters of s, or npos when s has fewer.
size_t PrefixChars(const std::string& s, size_t n) {
  // Walks lead bytes only. For the bytes C3 A9 31 and n = 2, the first step adds 2 and the second
  // 1, giving 3.
  size_t i = 0, count = 0;
  while (i < s.size() && count < n) {
    auto c = static_cast<unsigned char>(s[i]);
    // A stray continuation byte (0x80 to 0xBF) counts as one character, so malformed text still
    // advances.
    size_t len = c < 0x80 ? 1 : c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC0 ? 2 : 1;
    // A character cut off at the end of s is clamped, so the result never exceeds s.size().
    i += std::min(len, s.size() - i);
    ++count;
  }
  return count == n ? i : std::string::npos;
}

// Reads errno, so it must be called right after the failing system call, before another call can
// overwrite it.
core::Error Errno(const std::string& op, const std::string& path) {
  return core::Errorf("%s %s: %s", op, path, std::strerror(errno));
}

// Owns the descriptor: the file stays open until the reader is destroyed.
class FdReader : public io::Reader {
 public:
  explicit FdReader(int fd) : fd_(fd) {}
  ~FdReader() override { ::close(fd_); }
  core::Result<size_t> Read(char* p, size_t size) override {
    for (;;) {
      ssize_t n = ::read(fd_, p, size);
      if (n >= 0) return static_cast<size_t>(n);
      // A signal can interrupt the read before any data arrives; that is retried, not reported.
      if (errno != EINTR) return core::Errorf("read: %s", std::strerror(errno));
    }
  }

 private:
  int fd_;
};

const core::Error ErrNoMultipart = core::errors::New("multipart uploads are not supported by the local storage");

class LocalFileStore : public Storage {
 public:
  explicit LocalFileStore(std::string dir) : dir_(std::move(dir)) {}

  core::Error WriteFile(const File& f, std::string_view data) override {
    io::ViewReader r(data);
    File sized = f;
    // The record's own size is ignored here; the length of the data is what ExactReader will
    // enforce.
    sized.size = static_cast<int64_t>(data.size());
    // O_TRUNC empties an existing file first, so a shorter rewrite leaves no tail of the old
    // content.
    return Write(sized, r, O_TRUNC);
  }
  core::Error WriteFileFromStream(const File& f, io::Reader& stream) override { return Write(f, stream, 0); }

  core::Result<std::string> GetFile(const std::string& key) override {
    auto r = TC_TRY(GetFileStream(key));
    return io::ReadAll(*r);
  }
  core::Result<std::unique_ptr<io::Reader>> GetFileStream(const std::string& key) override {
    std::string path = TC_TRY(Path(key));
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return Errno("open", path);
    return std::unique_ptr<io::Reader>(std::make_unique<FdReader>(fd));
  }
  core::Error RemoveFile(const std::string& key) override {
    std::string path = TC_TRY(Path(key));
    // A missing file is an error here, so removing the same key twice fails the second time.
    if (::unlink(path.c_str()) != 0) return Errno("remove", path);
    return {};
  }
  core::Result<std::string> InitMultipartFileWrite(const File&) override { return ErrNoMultipart; }
  core::Result<FilePart> WriteMultipartFile(const std::string&, const std::string&, int, io::Reader&,
                                            int64_t) override {
    return ErrNoMultipart;
  }
  // Commit and abort succeed without doing anything, since no multipart upload can be started in
  // this store.
  core::Error CommitMultipartFile(const File&) override { return {}; }
  core::Error AbortMultipartFile(const File&) override { return {}; }
  core::Result<std::string> GenerateDownloadLink(const std::string&) override { return std::string(); }

 private:
  // Keys name files directly under the directory: anything that could leave it is refused.
  core::Result<std::string> Path(const std::string& key) const {
    // A NUL is refused because c_str() would end the path there: a key "a\0b" would open "a".
    if (key.empty() || key == "." || key == ".." || key.find('/') != std::string::npos ||
        key.find('\0') != std::string::npos)
      return core::Errorf("invalid file key %q", key);
    return dir_ + "/" + key;
  }

  core::Error Write(const File& f, io::Reader& stream, int extra_flags) {
    std::string path = TC_TRY(Path(f.key));
    // Stored files are readable by the service's group, never world-writable.
    int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | extra_flags, 0640);
    if (fd < 0) return Errno("open", path);
    // The loop below must read until 0 or an error, because ExactReader notices surplus bytes only
    // on the read after the last declared one. With size 5 and body "abcdef", the first read
    // yields 5 bytes and the next one fails.
    ExactReader exact(stream, f.size);
    std::string buf(256 * 1024, '\0');
    core::Error err;
    for (;;) {
      // Bodies arrive in small pieces; the file gets large writes.
      size_t fill = 0;
      bool end = false;
      while (fill < buf.size()) {
        auto n = exact.Read(buf.data() + fill, buf.size() - fill);
        if (!n.ok()) {
          err = n.error();
          break;
        }
        if (*n == 0) {
          end = true;
          break;
        }
        fill += *n;
      }
      // The break on a read error leaves only the fill loop; this one keeps the partly filled
      // buffer from being written.
      if (err) break;
      // A 300 KiB body becomes one write of 256 KiB and one of 44 KiB. A body that ends exactly on
      // a buffer boundary takes one more round with an empty view.
      err = io::WriteFd(fd, std::string_view(buf.data(), fill), path);
      if (err || end) break;
    }
    // close can report a delayed write failure, so it counts as a failed write, but it does not
    // hide an earlier error.
    if (::close(fd) != 0 && !err) err = Errno("close", path);
    if (err) ::unlink(path.c_str());
    return err;
  }

  std::string dir_;
};

class S3Storage : public Storage {
 public:
  S3Storage(std::unique_ptr<s3::Client> c, S3Settings s) : client_(std::move(c)), s_(std::move(s)) {}

  core::Error WriteFile(const File& f, std::string_view data) override {
    io::ViewReader r(data);
    File sized = f;
    sized.size = static_cast<int64_t>(data.size());
    return WriteFileFromStream(sized, r);
  }
  core::Error WriteFileFromStream(const File& f, io::Reader& stream) override {
    ExactReader exact(stream, f.size);
    std::string name = ObjectName(f.key);
    core::Error e = client_->PutObject(s_.bucket, name, exact, f.size, Options(f));
    if (!e) {
      // A stream longer than its size was cut by the transfer; find out and undo.
      char extra;
      // After the declared bytes, ExactReader asks the source for one more and fails if it gets
      // it. With size 3 and body "abcdef", "abc" is uploaded and the probe fails on "d".
      auto more = exact.Read(&extra, 1);
      if (!more.ok()) e = more.error();
    }
    // The result of the removal is dropped so that the caller sees the error that caused it.
    if (e) (void)client_->RemoveObject(s_.bucket, name);
    return e;
  }
  core::Result<std::string> GetFile(const std::string& key) override {
    auto r = TC_TRY(GetFileStream(key));
    return io::ReadAll(*r);
  }
  core::Result<std::unique_ptr<io::Reader>> GetFileStream(const std::string& key) override {
    return client_->GetObject(s_.bucket, ObjectName(key));
  }
  core::Error RemoveFile(const std::string& key) override { return client_->RemoveObject(s_.bucket, ObjectName(key)); }
  core::Result<std::string> InitMultipartFileWrite(const File& f) override {
    // Type and file name are given once, when the upload starts; the parts carry neither.
    return client_->NewMultipartUpload(s_.bucket, ObjectName(f.key), Options(f));
  }
  core::Result<FilePart> WriteMultipartFile(const std::string& key, const std::string& upload_id, int part_number,
                                            io::Reader& stream, int64_t size) override {
    ExactReader exact(stream, size);
    std::string etag = TC_TRY(client_->PutObjectPart(s_.bucket, ObjectName(key), upload_id, part_number, exact, size));
    char extra;
    auto more = exact.Read(&extra, 1);
    // An overlong part is not removed here, but the caller gets no FilePart and so has nothing to
    // commit for it.
    if (!more.ok()) return more.error();
    FilePart p;
    p.part_number = part_number;
    // The etag must be kept with the part: the commit sends it back to identify the uploaded data.
    p.info = etag;
    p.size = size;
    return p;
  }
  core::Error CommitMultipartFile(const File& f) override {
    std::vector<s3::Part> parts;
    for (const auto& p : f.parts) parts.push_back({p.part_number, p.info});
    // S3 wants the part list in ascending order, while parts may be recorded as they finish, for
    // example 3, 1, 2.
    std::sort(parts.begin(), parts.end(), [](const s3::Part& a, const s3::Part& b) { return a.number < b.number; });
    return client_->CompleteMultipartUpload(s_.bucket, ObjectName(f.key), f.multipart_write_id, parts);
  }
  core::Error AbortMultipartFile(const File& f) override {
    core::Error e = client_->AbortMultipartUpload(s_.bucket, ObjectName(f.key), f.multipart_write_id);
    if (e) {
      const auto* se = core::errors::As<s3::S3Error>(e);
      // The deletion flow recognises an unknown upload by this text.
      if (se && se->status == 404) return core::errors::New("The specified multipart upload does not exist.");
    }
    return e;
  }
  core::Result<std::string> GenerateDownloadLink(const std::string& key) override {
    // The link expires after 900 seconds, a quarter of an hour.
    return client_->PresignedGetObject(s_.bucket, ObjectName(key), 900 * core::Second);
  }

 private:
  static s3::ObjectOptions Options(const File& f) { return {f.mime_type, ContentDisposition(f.original_name)}; }

  std::unique_ptr<s3::Client> client_;
  S3Settings s_;
};

}  // namespace

// left_ counts down from the declared size, and the end is reported only after the source has
// proved empty. Call it with size above 0: a zero-byte read while bytes are still due is taken for
// a short body.
core::Result<size_t> ExactReader::Read(char* p, size_t size) {
  // A mismatch is final: later reads repeat the same error without touching the source.
  if (mismatch_) return mismatch_;
  if (left_ == 0) {
    char extra;
    size_t n = TC_TRY(r_.Read(&extra, 1));
    if (n != 0)
      mismatch_ = utils::NewHTTPError(400, core::Sprintf("the body is longer than the declared size %d", size_));
    if (mismatch_) return mismatch_;
    return size_t{0};
  }
  // Capped at what is still due, so surplus bytes never reach the caller's buffer.
  size_t want = std::min<size_t>(size, static_cast<size_t>(left_));
  // An error of the source itself passes through and is not recorded as a mismatch.
  size_t n = TC_TRY(r_.Read(p, want));
  if (n == 0) {
    mismatch_ = utils::NewHTTPError(400, core::Sprintf("the body is shorter than the declared size %d", size_));
    return mismatch_;
  }
  left_ -= static_cast<int64_t>(n);
  return n;
}

// The S3 operations derive the name from the key each time, so a change to this scheme would make
// objects already stored unreachable.
std::string ObjectName(const std::string& key) {
  size_t six = PrefixChars(key, 6);
  // Keys of fewer than six characters get no folders. From here on, the shorter prefixes below are
  // sure to exist.
  if (six == std::string::npos) return key;
  size_t two = PrefixChars(key, 2), four = PrefixChars(key, 4);
  return core::path::Clean(key.substr(0, two) + "/" + key.substr(two, four - two) + "/" + key.substr(four, six - four) +
                           "/" + key);
}

std::string ContentDisposition(const std::string& original_name) {
  std::string clean;
  // Dropping CR and LF keeps a name from starting a new header line, and dropping quotes and
  // backslashes keeps it inside its quotes. Bytes from 0x80 up stay, so UTF-8 names survive.
  for (unsigned char c : original_name)
    if (c >= 0x20 && c != 0x7F && c != '"' && c != '\\') clean += static_cast<char>(c);
  return "inline; filename=\"" + clean + "\"";
}

core::Result<std::unique_ptr<Storage>> NewS3Storage(const S3Settings& s) {
  s3::Config cfg{s.endpoint, s.secured, s.access_key, s.secret_key, s.region.empty() ? "us-east-1" : s.region};
  auto client = TC_TRY(s3::NewClient(cfg));
  core::Error e = client->MakeBucket(s.bucket);
  // A bucket already owned counts as success, so a restart with the same settings works; any other
  // failure ends the setup.
  if (e && s3::ErrorCode(e) != "BucketAlreadyOwnedByYou") return e;
  return std::unique_ptr<Storage>(std::make_unique<S3Storage>(std::move(client), s));
}

// The directory is neither created nor checked here; if it is missing, the first write fails on
// open.
std::unique_ptr<Storage> NewLocalFileStore(std::string dir) { return std::make_unique<LocalFileStore>(std::move(dir)); }

}  // namespace uploader::internal::storage
