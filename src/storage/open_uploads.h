// Multipart uploads a server could not be told to drop because it was away when the upload failed. They
// are kept in the data folder and dropped at the next upload to the same bucket, so no stray parts stay
// stored (and billed) there.
#pragma once

#include <string>
#include <vector>

#include "base/error.h"

namespace tarnwell::storage {

struct OpenUpload {
  std::string where;  // the bucket's address
  std::string key;
  std::string upload_id;
};

// The file in the data folder that holds them.
std::string OpenUploadsPath();
Status RememberOpenUpload(const OpenUpload& u);
std::vector<OpenUpload> OpenUploadsAt(const std::string& where);
Status ForgetOpenUpload(const std::string& uploadID);

}  // namespace tarnwell::storage
