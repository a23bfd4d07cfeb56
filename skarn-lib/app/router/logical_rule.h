#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "skarn-lib/app/router/rule_factory.h"

namespace skarn::app::router {

// A node of an AND/OR/NOT expression: a leaf rule or a combination.
struct LogicalExpr {
  enum class Op { Rule, And, Or, Not };
  Op op = Op::Rule;
  RuleMatcherPtr rule;                // Op::Rule
  std::vector<LogicalExpr> children;  // And, Or: in order; Not: exactly one

  bool evaluate(const session::Session& session) const;
};

// An AND, OR or NOT rule: ((DOMAIN-SUFFIX,site.test),(NETWORK,UDP)). Its
// leaves are built by the rule factory with the same context, so RULE-SET
// leaves work in a profile and fail inside a classical rule set. It never
// asks the router to resolve: address leaves see an address only when an
// earlier rule caused one.
class CompositeRule final : public RuleMatcher {
 public:
  // Errors: "composite expression must be wrapped in parentheses: {}",
  // "expected '(' at position {} in: {}", "unbalanced parentheses in: {}",
  // "no sub-expressions found", "expression must be wrapped in parentheses:
  // {}", "no comma found in expression: {}", "NOT operator requires exactly
  // one sub-expression", "unknown composite operator: {}", and any leaf's.
  static Result<LogicalExpr> parse(std::string_view op, std::string_view expression, const RuleContext& context);
  static Result<RuleMatcherPtr> create(std::string op, std::string expression, std::string target,
                                       const RuleContext& context);

  std::string display() const override;
  bool apply(const session::Session& session) const override { return root_.evaluate(session); }
  const std::string& target() const override { return target_; }
  std::string payload() const override { return expression_; }
  std::string_view type_name() const override { return op_; }

 private:
  CompositeRule(LogicalExpr root, std::string op, std::string target, std::string expression)
      : root_(std::move(root)), op_(std::move(op)), target_(std::move(target)), expression_(std::move(expression)) {}
  LogicalExpr root_;
  std::string op_;
  std::string target_;
  std::string expression_;
};

}  // namespace skarn::app::router
