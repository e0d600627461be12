// What every side of the HTTP client shares.
#include "platform/http_client.h"

namespace k4i {

std::string RedactSecret(std::string text, const std::string& secret) {
  if (secret.empty()) return text;
  // The search resumes after the three stars just written; from at itself, a secret of "*" would
  // match its own replacement forever.
  for (size_t at = text.find(secret); at != std::string::npos; at = text.find(secret, at + 3))
    text.replace(at, secret.size(), "***");
  return text;
}

}  // namespace k4i
