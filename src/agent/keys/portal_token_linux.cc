#include "agent/keys/portal_token_linux.h"

#include "agent/keys/input.h"
#include "base/files.h"
#include "base/log.h"
#include "base/text.h"

namespace agent {
namespace {

// A restore token is a UUID; anything near this size is not one.
constexpr size_t kMaxTokenBytes = 256;

}  // namespace

std::string portalTokenProblem(std::string_view t) {
  if (t.empty()) return "it is empty";
  if (t.size() > kMaxTokenBytes) return "it is over " + std::to_string(kMaxTokenBytes) + " bytes";
  if (base::validUtf8(t) != t) return "it is not UTF-8";
  for (size_t i = 0; i < t.size();) {
    size_t n;
    if (!base::isGraphic(base::decodeRune(t, i, &n)))
      return "it has a character that is not printable";
    i += n;
  }
  return {};
}

std::string PortalTokenStore::read() const {
  std::string token;
  bool tooBig = false;
  base::Error err = dir_.read(kPortalTokenFile, &token, 16 * kMaxTokenBytes, &tooBig);
  std::filesystem::file_time_type at;
  if (err && dir_.lastWriteTime(kPortalTokenFile, &at)) return {};  // none there
  std::string where = (dir_ / kPortalTokenFile).native();
  if (tooBig) {
    base::logLine("the desktop portal's token in " + where + " is dropped (it is over " +
                  std::to_string(kMaxTokenBytes) + " bytes); asking the desktop again");
    return {};
  }
  if (err) {
    base::logLine("the desktop portal's token: " + err.text() + "; asking the desktop again");
    return {};
  }
  std::string why = portalTokenProblem(base::trimSpace(token));
  if (why.empty()) return std::string(base::trimSpace(token));
  base::logLine("the desktop portal's token in " + where + " is dropped (" + why +
                "); asking the desktop again");
  return {};
}

void PortalTokenStore::keep(const std::string& token) const {
  if (!portalTokenProblem(token).empty()) return;
  if (auto err = dir_.write(kPortalTokenFile, token, base::WriteHow::kPrivate))
    base::logLine("the desktop portal's token is not kept (" + err.text() +
                  "): the desktop will ask again at the next start");
}

}  // namespace agent
