// Reading the XML answers of an S3-compatible service, and writing the one request body we send in XML.
// Kept apart from the transport so the readers can be tried on any bytes.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "storage/destination.h"
#include "storage/s3client.h"

namespace tarnwell::storage {

// The error a non-2xx answer carries: Code and Message of an <Error> body, or a code named after the
// status when the body has none.
S3Error ParseErrorAnswer(long status, std::string_view body);

// One page of a ListObjectsV2 answer; nextToken is empty on the last page.
struct ListPage {
  std::vector<ObjectInfo> objects;
  std::string nextToken;
};
// Fails only when the body is not XML at all.
Result<ListPage> ParseListAnswer(std::string_view body);

// The UploadId of a CreateMultipartUpload answer; empty when there is none.
std::string ParseUploadID(std::string_view body);

struct CompletedPart {
  int number = 0;
  std::string etag;
  std::string crc;  // base64 CRC32
};
// The CompleteMultipartUpload request body.
std::string CompleteRequestXML(const std::vector<CompletedPart>& parts);
// What CompleteRequestXML wrote, read back (for checks of the writer).
Result<std::vector<CompletedPart>> ParseCompleteRequest(std::string_view body);

// A CompleteMultipartUpload answer: S3 may answer 200 and still report an error in the body.
struct CompleteAnswer {
  std::optional<S3Error> error;
  std::string etag;  // quotes removed; empty when the body names none
};
CompleteAnswer ParseCompleteAnswer(long status, std::string_view body);

// An ETag without its surrounding quotes.
std::string TrimQuotes(std::string_view s);

}  // namespace tarnwell::storage
