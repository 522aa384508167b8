#pragma once
// A client of S3-compatible object storage: path-style addressing, Signature Version 4
// signing of our own, streamed bodies in both directions.
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "platform/core/core.h"
#include "platform/io/io.h"

namespace s3 {

struct Config {
  std::string endpoint;  // host[:port]
  bool secure = false;   // https
  std::string access_key;
  std::string secret_key;
  std::string region = "us-east-1";
  core::Duration timeout = 5 * core::Minute;  // whole request, streamed bodies included
};

// The store's error reply (or a transport failure with status 0); Message() is the
// store's message.
class S3Error : public core::ErrorBase {
 public:
  S3Error(int status, std::string code, std::string message)
      : status(status), code(std::move(code)), message(std::move(message)) {}
  std::string Message() const override { return message; }
  int status;
  std::string code;  // "NoSuchKey", "BucketAlreadyOwnedByYou", ...
  std::string message;
};

// The S3 error code of err, or "" when err is no S3Error.
std::string ErrorCode(const core::Error& err);

struct ObjectOptions {
  std::string content_type;
  std::string content_disposition;
};

struct Part {
  int number = 0;
  std::string etag;
};

// One signed request, exposed for tests against an independent signer.
struct SignInput {
  std::string method;
  std::string path;                                          // already URI-encoded
  std::vector<std::pair<std::string, std::string>> query;    // raw (unencoded) names and values
  std::vector<std::pair<std::string, std::string>> headers;  // lower-case names, host included
  std::string payload_hash;                                  // hex, or UNSIGNED-PAYLOAD
  core::Time time;
};
// The Authorization header value for the request.
std::string Authorization(const Config& cfg, const SignInput& in);
// S3's URI encoding of one path segment or query component.
std::string UriEncode(std::string_view s, bool keep_slash);

class Client {
 public:
  virtual ~Client() = default;
  virtual core::Error MakeBucket(const std::string& bucket) = 0;
  virtual core::Error PutObject(const std::string& bucket, const std::string& key, io::Reader& body, int64_t size,
                                const ObjectOptions& opts) = 0;
  // A reader of the object; a missing object fails at the latest at the first Read.
  virtual core::Result<std::unique_ptr<io::Reader>> GetObject(const std::string& bucket, const std::string& key) = 0;
  virtual core::Error RemoveObject(const std::string& bucket, const std::string& key) = 0;
  virtual core::Result<std::string> NewMultipartUpload(const std::string& bucket, const std::string& key,
                                                       const ObjectOptions& opts) = 0;
  // Returns the part's ETag.
  virtual core::Result<std::string> PutObjectPart(const std::string& bucket, const std::string& key,
                                                  const std::string& upload_id, int part_number, io::Reader& body,
                                                  int64_t size) = 0;
  virtual core::Error CompleteMultipartUpload(const std::string& bucket, const std::string& key,
                                              const std::string& upload_id, const std::vector<Part>& parts) = 0;
  virtual core::Error AbortMultipartUpload(const std::string& bucket, const std::string& key,
                                           const std::string& upload_id) = 0;
  // A presigned GET address valid for expiry.
  virtual core::Result<std::string> PresignedGetObject(const std::string& bucket, const std::string& key,
                                                       core::Duration expiry) = 0;
};

core::Result<std::unique_ptr<Client>> NewClient(Config cfg);

}  // namespace s3
