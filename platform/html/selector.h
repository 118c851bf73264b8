#pragma once
// CSS selectors over parsed documents. Supported: type and universal selectors, #id, .class,
// attribute tests [a] [a=v] [a~=v] [a|=v] [a^=v] [a$=v] [a*=v] (values unquoted or in either
// quote, case-sensitive), compound selectors, the descendant combinator and selector lists.
// Anything else does not parse. Matches come in document order, each element once; a query takes
// time linear in the part of the tree it walks, however deep the tree (plus, for a selector with
// combinators, the depth of the scope it starts from).

#include <cstddef>
#include <functional>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/html/document.h"

namespace platform::html {

/// A parsed selector list.
class Selector {
 public:
  /// An attribute test of a compound selector.
  struct AttrTest {
    enum class Op { exists, equals, includes, dash, prefix, suffix, contains };
    std::string name;  ///< lower case
    Op op = Op::exists;
    std::string value;
  };
  /// Tests on one element (type, id, classes, attributes).
  struct Compound {
    std::string type;  ///< lower case; empty for any element
    std::vector<std::string> ids;
    std::vector<std::string> classes;
    std::vector<AttrTest> attrs;
  };
  /// Compounds joined by descendant combinators, outermost first.
  using Complex = std::vector<Compound>;

  /// Parses a selector list; none when the text is not a selector this matcher supports.
  static std::optional<Selector> parse(std::string_view text);

  /// True when the element matches any selector of the list.
  bool matches(const Node& element) const;
  /// Elements beneath `scope` that match, in document order, each once; at most `limit` of them.
  std::vector<Node> select(const Node& scope, std::size_t limit = std::numeric_limits<std::size_t>::max()) const;
  /// The first element beneath `scope` that matches; empty when none. Elements that `leave_out`
  /// answers true for are passed over with everything inside them.
  Node select_first(const Node& scope, const LeaveOut& leave_out = {}) const;
  /// Walks the elements beneath `scope` in document order, telling `enter` about each whether it
  /// matches; `leave` is called when an element's children have all been walked.
  void walk(const Node& scope, const std::function<void(const Node&, bool matches)>& enter,
            const std::function<void(const Node&)>& leave) const;
  /// The selectors of the list, in the order written.
  const std::vector<Complex>& complexes() const { return list_; }

 private:
  /// Calls `found` for each match in document order until it answers false.
  void run(const Node& scope, const LeaveOut* leave_out, const std::function<bool(const Node&)>& found) const;

  std::vector<Complex> list_;
};

}  // namespace platform::html
