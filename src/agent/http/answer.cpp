/*
 * Fills HTTP responses with a status, a body and the matching content type. The JSON writers turn
 * the value into text through ToJSON, which hands it to common::GoJSON; the text writer passes its
 * string on unchanged.
 */
#include "agent/http/answer.h"

#include "common/json_write.h"

namespace agent::http {

std::string ToJSON(const nlohmann::ordered_json& v) { return common::GoJSON(v); }
std::string ToJSON(const nlohmann::json& v) { return common::GoJSON(v); }

void WriteJSON(httplib::Response& res, int status, const nlohmann::ordered_json& v) {
  res.status = status;
  res.set_content(ToJSON(v), kJsonType);
}
void WriteJSON(httplib::Response& res, int status, const nlohmann::json& v) {
  res.status = status;
  res.set_content(ToJSON(v), kJsonType);
}
void WriteText(httplib::Response& res, int status, const std::string& text) {
  res.status = status;
  res.set_content(text, kTextType);
}

}  // namespace agent::http
