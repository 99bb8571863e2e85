/*
 * Turns the XML of S3 answers into plain structs and writes the body that completes a multipart
 * upload. Each function parses into its own pugixml document and copies out what it needs, so
 * results don't depend on the body afterwards. pugixml yields a null node for a missing element
 * and an empty string for its value, which is why lookups are chained without checks.
 */
#include "storage/s3xml.h"

#include <cstdlib>
#include <map>
#include <pugixml.hpp>
#include <sstream>

#include "base/timefmt.h"

namespace tarnwell::storage {
namespace {

bool load(pugi::xml_document& doc, std::string_view body) {
  return !body.empty() && doc.load_buffer(body.data(), body.size());
}

}  // namespace

// Strips every quote at either end, not just one pair; a string of quotes alone becomes empty.
std::string TrimQuotes(std::string_view s) {
  while (!s.empty() && s.front() == '"') s.remove_prefix(1);
  while (!s.empty() && s.back() == '"') s.remove_suffix(1);
  return std::string(s);
}

// The code falls back on the status whenever the body gives none, while a Message that was found
// is kept. An empty body gives "ServiceUnavailable" for 503 and "HTTP418" for 418, which is not in
// the table.
S3Error ParseErrorAnswer(long status, std::string_view body) {
  S3Error se{status, "", ""};
  pugi::xml_document doc;
  if (load(doc, body)) {
    auto e = doc.child("Error");
    se.code = e.child_value("Code");
    se.message = e.child_value("Message");
  }
  if (se.code.empty()) {
    static const std::map<long, std::string> plain = {
        {301, "MovedPermanently"}, {400, "BadRequest"}, {403, "Forbidden"}, {404, "NotFound"},
        {405, "MethodNotAllowed"}, {409, "Conflict"},   {500, "InternalError"}, {502, "BadGateway"},
        {503, "ServiceUnavailable"}, {504, "GatewayTimeout"}};
    auto it = plain.find(status);
    se.code = it != plain.end() ? it->second : "HTTP" + std::to_string(status);
  }
  return se;
}

// XML with another root element gives an empty page, not an error.
Result<ListPage> ParseListAnswer(std::string_view body) {
  pugi::xml_document doc;
  if (!doc.load_buffer(body.data(), body.size())) return Fail(Error("unreadable answer"));
  ListPage page;
  auto root = doc.child("ListBucketResult");
  for (auto c : root.children("Contents")) {
    ObjectInfo o;
    o.key = c.child_value("Key");
    // A missing or non-numeric Size becomes 0.
    o.size = std::strtoll(c.child_value("Size"), nullptr, 10);
    // A time that can't be parsed leaves last_modified at its default and the object stays in the
    // list.
    if (auto t = ParseRFC3339(c.child_value("LastModified"))) o.last_modified = FormatRFC3339(*t);
    page.objects.push_back(std::move(o));
  }
  page.nextToken = root.child_value("NextContinuationToken");
  return page;
}

std::string ParseUploadID(std::string_view body) {
  pugi::xml_document doc;
  if (!load(doc, body)) return {};
  return doc.child("InitiateMultipartUploadResult").child_value("UploadId");
}

std::string CompleteRequestXML(const std::vector<CompletedPart>& parts) {
  pugi::xml_document x;
  auto root = x.append_child("CompleteMultipartUpload");
  root.append_attribute("xmlns") = "http://s3.amazonaws.com/doc/2006-03-01/";
  for (const auto& p : parts) {
    auto part = root.append_child("Part");
    part.append_child("ChecksumCRC32").text() = p.crc.c_str();
    part.append_child("ETag").text() = p.etag.c_str();
    part.append_child("PartNumber").text() = p.number;
  }
  std::ostringstream os;
  // Raw format adds no indentation or line breaks, and the XML declaration is left out.
  x.save(os, "", pugi::format_raw | pugi::format_no_declaration);
  return os.str();
}

Result<std::vector<CompletedPart>> ParseCompleteRequest(std::string_view body) {
  pugi::xml_document doc;
  if (!doc.load_buffer(body.data(), body.size())) return Fail(Error("unreadable request"));
  std::vector<CompletedPart> out;
  for (auto p : doc.child("CompleteMultipartUpload").children("Part")) {
    // A missing or non-numeric PartNumber reads as 0.
    out.push_back({p.child("PartNumber").text().as_int(), p.child_value("ETag"), p.child_value("ChecksumCRC32")});
  }
  return out;
}

CompleteAnswer ParseCompleteAnswer(long status, std::string_view body) {
  CompleteAnswer a;
  pugi::xml_document doc;
  if (!load(doc, body)) return a;
  if (auto e = doc.child("Error")) {
    // The status is the HTTP one, so an error inside a 200 answer carries 200 here; its code tells
    // what went wrong.
    a.error = S3Error{status, e.child_value("Code"), e.child_value("Message")};
    return a;
  }
  a.etag = TrimQuotes(doc.child("CompleteMultipartUploadResult").child_value("ETag"));
  return a;
}

}  // namespace tarnwell::storage
