#include "agent/http/answer.h"

namespace agent::http {

namespace {
// <, > and & never occur outside strings in JSON text, so escaping them over the whole text is
// the same as escaping them inside strings. U+2028 and U+2029 are escaped too, as browsers'
// script parsers choke on them.
std::string escapeHTML(const std::string& in) {
  std::string out;
  out.reserve(in.size() + 16);
  for (size_t i = 0; i < in.size(); ++i) {
    char c = in[i];
    if (c == '<') {
      out += "\\u003c";
    } else if (c == '>') {
      out += "\\u003e";
    } else if (c == '&') {
      out += "\\u0026";
    } else if (c == '\xe2' && i + 2 < in.size() && in[i + 1] == '\x80' &&
               (in[i + 2] == '\xa8' || in[i + 2] == '\xa9')) {
      out += in[i + 2] == '\xa8' ? "\\u2028" : "\\u2029";
      i += 2;
    } else {
      out.push_back(c);
    }
  }
  return out;
}
}  // namespace

std::string ToJSON(const nlohmann::ordered_json& v) {
  return escapeHTML(v.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace));
}
std::string ToJSON(const nlohmann::json& v) {
  return escapeHTML(v.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
}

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
