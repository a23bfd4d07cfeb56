/*
 * Parses AND, OR and NOT expressions into a tree of nodes and evaluates that tree against a
 * session. parse_list() cuts an operator's list into bracketed items and passes each to
 * parse_sub_expression(), which goes back to parse_list() for a nested operator or has the rule
 * factory build a leaf. The first error ends the parse and is returned, so a partial tree never
 * gets out. Evaluation relies on what the parser enforces: an operator node has at least one
 * child, and a NOT node exactly one.
 */
#include "skarn-lib/app/router/logical_rule.h"

#include <fmt/format.h>

#include <cctype>

#include "skarn-lib/config/rules/rule_line_parser.h"
#include "skarn-lib/config/trim.h"

namespace skarn::app::router {

namespace {

using config::trim;

// The size test comes first because front() and back() need a non-empty view. Only the outer
// characters are looked at; the callers scan what lies between.
bool wrapped(std::string_view text) { return text.size() >= 2 && text.front() == '(' && text.back() == ')'; }

// Positions in messages count characters, not bytes.
size_t characters_before(std::string_view text, size_t byte) {
  size_t count = 0;
  for (size_t i = 0; i < byte && i < text.size(); ++i) {
    // UTF-8 continuation bytes have the form 10xxxxxx and are skipped, so a two-byte letter such
    // as "é" counts once.
    if ((static_cast<unsigned char>(text[i]) & 0xc0) != 0x80) ++count;
  }
  return count;
}

Result<LogicalExpr> parse_list(std::string_view op, std::string_view expression, const RuleContext& context);

// "(KIND,argument)": a nested operator or a leaf rule.
Result<LogicalExpr> parse_sub_expression(std::string_view text, const RuleContext& context) {
  const std::string_view trimmed = trim(text);
  if (!wrapped(trimmed)) {
    return SkarnError::invalid_config(fmt::format("expression must be wrapped in parentheses: {}", text));
  }
  const std::string_view inner = trimmed.substr(1, trimmed.size() - 2);
  int depth = 0;
  size_t comma = std::string_view::npos;
  for (size_t i = 0; i < inner.size(); ++i) {
    if (inner[i] == '(') {
      ++depth;
    } else if (inner[i] == ')') {
      --depth;
    } else if (inner[i] == ',' && depth == 0) {
      comma = i;
      break;
    }
  }
  if (comma == std::string_view::npos) {
    return SkarnError::invalid_config(fmt::format("no comma found in expression: {}", trimmed));
  }
  const std::string_view kind = trim(inner.substr(0, comma));
  const std::string_view argument = inner.substr(comma + 1);
  // Operator names are case-sensitive; "and" would go on to the rule parser as a leaf kind.
  if (kind == "AND" || kind == "OR" || kind == "NOT") return parse_list(kind, argument, context);
  SKARN_TRY(config::ParsedRule rule, config::parse_rule_without_target(kind, trim(argument), {}));
  SKARN_TRY(RuleMatcherPtr matcher, make_rule_matcher(rule, context));
  LogicalExpr leaf;
  leaf.rule = std::move(matcher);
  return leaf;
}

Result<LogicalExpr> parse_list(std::string_view op, std::string_view expression, const RuleContext& context) {
  const std::string_view trimmed = trim(expression);
  if (!wrapped(trimmed)) {
    return SkarnError::invalid_config(
        fmt::format("composite expression must be wrapped in parentheses: {}", expression));
  }
  const std::string_view inner = trimmed.substr(1, trimmed.size() - 2);
  std::vector<LogicalExpr> children;
  // Commas and white space between items are skipped alike, so any number of them may separate two
  // items.
  for (size_t i = 0; i < inner.size();) {
    const char c = inner[i];
    if (c == ',' || std::isspace(static_cast<unsigned char>(c))) {
      ++i;
      continue;
    }
    if (c != '(') {
      return SkarnError::invalid_config(
          fmt::format("expected '(' at position {} in: {}", characters_before(inner, i), inner));
    }
    int depth = 0;
    size_t end = std::string_view::npos;
    // Looks for the bracket that closes the one at `i`. For "(A,(B)),(C,d)" the depth runs 1, 2,
    // 1, 0 and `end` is 6. The depth drops only on ")", because && tests the character first.
    for (size_t j = i; j < inner.size(); ++j) {
      if (inner[j] == '(') {
        ++depth;
      } else if (inner[j] == ')' && --depth == 0) {
        end = j;
        break;
      }
    }
    if (end == std::string_view::npos) {
      return SkarnError::invalid_config(fmt::format("unbalanced parentheses in: {}", inner));
    }
    // The slice keeps both brackets, 7 characters in that example, since parse_sub_expression()
    // insists on them.
    SKARN_TRY(LogicalExpr child, parse_sub_expression(inner.substr(i, end - i + 1), context));
    children.push_back(std::move(child));
    i = end + 1;
  }
  // Reached by "()" and by a list holding nothing but separators.
  if (children.empty()) return SkarnError::invalid_config("no sub-expressions found");
  LogicalExpr node;
  // The operator is checked after the children are parsed, so an error inside a child is reported
  // before an unknown operator.
  if (op == "AND") {
    node.op = LogicalExpr::Op::And;
  } else if (op == "OR") {
    node.op = LogicalExpr::Op::Or;
  } else if (op == "NOT") {
    if (children.size() != 1) return SkarnError::invalid_config("NOT operator requires exactly one sub-expression");
    node.op = LogicalExpr::Op::Not;
  } else {
    return SkarnError::invalid_config(fmt::format("unknown composite operator: {}", op));
  }
  node.children = std::move(children);
  return node;
}

}  // namespace

// AND stops at the first child that fails and OR at the first that matches, so later leaves may
// not be asked at all. NOT reads front() without a check, which holds only while it has its one
// child.
bool LogicalExpr::evaluate(const session::Session& session) const {
  switch (op) {
    case Op::Rule: return rule->apply(session);
    case Op::And:
      for (const auto& child : children) {
        if (!child.evaluate(session)) return false;
      }
      return true;
    case Op::Or:
      for (const auto& child : children) {
        if (child.evaluate(session)) return true;
      }
      return false;
    case Op::Not: return !children.front().evaluate(session);
  }
  return false;
}

Result<LogicalExpr> CompositeRule::parse(std::string_view op, std::string_view expression, const RuleContext& context) {
  return parse_list(op, expression, context);
}

Result<RuleMatcherPtr> CompositeRule::create(std::string op, std::string expression, std::string target,
                                             const RuleContext& context) {
  // The parse has to come before the next line, which moves the strings it reads into the rule.
  SKARN_TRY(LogicalExpr root, parse(op, expression, context));
  // The constructor is private, so make_shared could not reach it; hence the plain `new`.
  return RuleMatcherPtr(new CompositeRule(std::move(root), std::move(op), std::move(target), std::move(expression)));
}

// Lowers a copy, because type_name() returns op_ as it was given. Target "DIRECT" with operator
// "AND" gives "DIRECT and " followed by the expression.
std::string CompositeRule::display() const {
  std::string lowered = op_;
  for (char& c : lowered) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return fmt::format("{} {} {}", target_, lowered, expression_);
}

}  // namespace skarn::app::router
