#pragma once
// The "updater" plug-in: checks the release manifest at the configured endpoint, downloads the
// package for this platform, verifies its minisign signature with the configured key and replaces
// the program's file with it.

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "framework/plugin.h"
#include "base/result.h"

namespace framework::plugins {

/// Settings of the updater that are not in its configuration section.
struct UpdaterOptions {
  std::filesystem::path executable;  ///< the file that `install` replaces; empty: the running program
  bool allow_loopback_http = false;  ///< also accept http:// to 127.0.0.1, ::1 and localhost
  std::string target;                ///< the manifest's platform key; empty: this machine's ("linux-x86_64")
  std::string extra_ca_file;         ///< one more trusted CA (PEM) besides the system roots
  std::optional<std::string> current_version;  ///< empty: the package version of the application
  std::vector<std::string> endpoints;          ///< replaces the configured endpoints when not empty
  std::optional<std::string> pubkey;           ///< replaces the configured key when set
};

/// Creates the "updater" plug-in with its default settings (in a development build, the
/// QUENDRA_DEV_UPDATER_* environment variables may point it at a loopback release server).
std::unique_ptr<Plugin> make_updater_plugin();

/// Creates the "updater" plug-in with explicit settings.
std::unique_ptr<Plugin> make_updater_plugin(UpdaterOptions options);

namespace updater {

/// A semantic version: major.minor.patch with optional pre-release and build parts.
struct Version {
  std::uint64_t major = 0, minor = 0, patch = 0;
  std::vector<std::string> pre;  ///< dot-separated pre-release identifiers
  std::string text;              ///< the normal text, without a leading "v" and without the build part
};

/// Parses "1.2.3", "v1.2.3", "1.2.3-beta.1+build"; an error text for anything else.
base::Result<Version> parse_version(std::string_view text);

/// Negative, zero or positive as `a` precedes, equals or follows `b` in semantic-version order.
int compare(const Version& a, const Version& b);

/// What a release manifest says about this platform's package.
struct Manifest {
  Version version;
  std::string notes;
  std::optional<std::string> pub_date;
  std::string url;        ///< where the package is
  std::string signature;  ///< the text of its minisign signature file
  Json raw;               ///< the whole manifest
};

/// Reads a release manifest: {version, notes?, pub_date?, platforms: {target: {url, signature}}},
/// the signature being the base64 encoding of the package's .minisig file.
base::Result<Manifest> parse_manifest(std::string_view body, std::string_view target);

/// Whether the updater may fetch `url`: https, or with `allow_loopback_http` http to a loopback host.
base::Result<void> check_transport(std::string_view url, bool allow_loopback_http);

/// This machine's platform key, "linux-" followed by the processor architecture.
std::string default_target();

/// Verifies `package` against the signature text with the base64 public-key file `pubkey`.
base::Result<void> verify_package(std::string_view package, std::string_view signature_text, std::string_view pubkey);

/// Replaces `executable` atomically with `package` (an ELF program): written next to it under a
/// temporary name with the old file's permissions, flushed, then renamed over it. Refused, with
/// nothing written, when this user may not write the program's file or its folder.
base::Result<void> install_package(std::string_view package, const std::filesystem::path& executable);

}  // namespace updater
}  // namespace framework::plugins
