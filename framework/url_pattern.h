#pragma once
// Remote URL patterns of grants, compiled once at start-up (a subset of the URL Pattern standard:
// literal components with "*" wildcards; empty search, hash and pathname (or "/") mean "*").

#include <memory>
#include <string>
#include <string_view>

#include "base/result.h"
#include "platform/url/url.h"

namespace framework {

/// A compiled URL pattern; cheap to copy (shares its compiled form).
class UrlPattern {
 public:
  /// Compiles the pattern text; an error text when it does not compile.
  static base::Result<UrlPattern> compile(std::string_view text);
  /// Whether the absolute URL, read as decisions read it, matches every component of the pattern.
  bool matches(std::string_view url) const;
  /// Whether an already parsed URL matches every component of the pattern.
  bool matches(const platform::url::Url& url) const;
  /// The text the pattern was compiled from.
  const std::string& text() const;

  struct Compiled;

 private:
  std::shared_ptr<const Compiled> compiled_;
};

}  // namespace framework
