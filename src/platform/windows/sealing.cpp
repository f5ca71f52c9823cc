// Sealing on Windows is the data-protection service itself: the envelope is
// exactly what CryptProtectData returns for the data, with no header, length
// or version of the program's own, and only the same user account can unseal
// it (the user scope: no machine-wide flag), the service refusing altered
// bytes. No optional entropy is passed, so nothing else can be bound to an
// envelope: the binding argument is ignored here, and an envelope is bound to
// the account alone. The key directory is unused, since the service keeps
// the account's keys.
#include "platform/windows/win32.h"

#include <dpapi.h>

#include "platform/errors.h"
#include "platform/sealing.h"

namespace beta::platform {
namespace {

constexpr std::string_view kFailure = "Cannot protect integrity cache";

// The service's output buffer, released with LocalFree however the copy ends.
struct ServiceBuffer {
  BYTE* data = nullptr;
  ~ServiceBuffer() {
    if (data != nullptr) ::LocalFree(data);
  }
};

std::string protect(std::string_view data, bool unprotect) {
  if (data.size() > MAXDWORD) throw os_error_text(kFailure, ERROR_INVALID_PARAMETER);
  DATA_BLOB in{static_cast<DWORD>(data.size()), reinterpret_cast<BYTE*>(const_cast<char*>(data.data()))};
  DATA_BLOB out{};
  // No description, no entropy, no prompt; never a dialog.
  const BOOL done =
      unprotect ? ::CryptUnprotectData(&in, nullptr, nullptr, nullptr, nullptr, CRYPTPROTECT_UI_FORBIDDEN, &out)
                : ::CryptProtectData(&in, nullptr, nullptr, nullptr, nullptr, CRYPTPROTECT_UI_FORBIDDEN, &out);
  if (!done) throw os_error_text(kFailure, static_cast<int>(last_error()));
  const ServiceBuffer owned{out.pbData};
  return std::string(reinterpret_cast<const char*>(out.pbData), out.cbData);
}

}  // namespace

Sealer::Sealer(std::filesystem::path key_dir) : key_dir_(std::move(key_dir)) {}

std::string Sealer::seal(std::string_view data, std::string_view) const { return protect(data, false); }

std::string Sealer::unseal(std::string_view envelope, std::string_view) const { return protect(envelope, true); }

// The service's envelopes carry no version byte of the program's own: none is
// of an earlier form, and each opens the same way.
std::optional<std::uint8_t> Sealer::version_of(std::string_view) { return std::nullopt; }

}  // namespace beta::platform
