#include "core/base64.h"

#include <array>

namespace ruvo {
namespace {

constexpr std::string_view kStd = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr std::string_view kURL = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

std::string encode(std::string_view data, std::string_view alpha, bool pad) {
  std::string out;
  out.reserve((data.size() + 2) / 3 * 4);
  size_t i = 0;
  for (; i + 2 < data.size(); i += 3) {
    unsigned v = (static_cast<unsigned char>(data[i]) << 16) | (static_cast<unsigned char>(data[i + 1]) << 8) |
                 static_cast<unsigned char>(data[i + 2]);
    out += alpha[(v >> 18) & 63];
    out += alpha[(v >> 12) & 63];
    out += alpha[(v >> 6) & 63];
    out += alpha[v & 63];
  }
  size_t rest = data.size() - i;
  if (rest == 1) {
    unsigned v = static_cast<unsigned char>(data[i]) << 16;
    out += alpha[(v >> 18) & 63];
    out += alpha[(v >> 12) & 63];
    if (pad) out += "==";
  } else if (rest == 2) {
    unsigned v = (static_cast<unsigned char>(data[i]) << 16) | (static_cast<unsigned char>(data[i + 1]) << 8);
    out += alpha[(v >> 18) & 63];
    out += alpha[(v >> 12) & 63];
    out += alpha[(v >> 6) & 63];
    if (pad) out += '=';
  }
  return out;
}

Result<std::string> decode(std::string_view text, std::string_view alpha, Padding padding) {
  std::array<int, 256> rev;
  rev.fill(-1);
  for (size_t i = 0; i < alpha.size(); ++i) rev[static_cast<unsigned char>(alpha[i])] = static_cast<int>(i);

  size_t padCount = 0;
  while (padCount < 2 && padCount < text.size() && text[text.size() - 1 - padCount] == '=') ++padCount;
  std::string_view body = text.substr(0, text.size() - padCount);
  if (padCount > 0 && padding == Padding::None) return Fail(Error::New("base64: недопустимое заполнение"));
  if (padCount > 0 && text.size() % 4 != 0) return Fail(Error::New("base64: неверная длина"));
  if (padCount == 0 && padding == Padding::Required && body.size() % 4 != 0)
    return Fail(Error::New("base64: неверная длина"));
  if (body.size() % 4 == 1) return Fail(Error::New("base64: неверная длина"));
  if (padCount > 0 && (body.size() % 4) + padCount != 4) return Fail(Error::New("base64: недопустимое заполнение"));

  std::string out;
  out.reserve(body.size() * 3 / 4);
  unsigned acc = 0;
  int bits = 0;
  for (char c : body) {
    int v = rev[static_cast<unsigned char>(c)];
    if (v < 0) return Fail(Error::New("base64: недопустимый символ"));
    acc = (acc << 6) | static_cast<unsigned>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out += static_cast<char>((acc >> bits) & 0xFF);
    }
  }
  return out;
}

}  // namespace

std::string Base64Encode(std::string_view data, bool pad) { return encode(data, kStd, pad); }
std::string Base64URLEncode(std::string_view data, bool pad) { return encode(data, kURL, pad); }
Result<std::string> Base64Decode(std::string_view text, Padding padding) { return decode(text, kStd, padding); }
Result<std::string> Base64URLDecode(std::string_view text, Padding padding) { return decode(text, kURL, padding); }

}  // namespace ruvo
