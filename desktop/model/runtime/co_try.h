#pragma once

#include "kit/core/error.h"

// The coroutine forms of KIT_TRY / KIT_TRY_VOID: inside a Task they end
// the task with the error through co_return.
#define APP_CO_TRY(decl, expr) APP_CO_TRY_IMPL(decl, expr, KIT_CONCAT(app_co_try_, __LINE__))
#define APP_CO_TRY_IMPL(decl, expr, tmp)            \
  auto tmp = (expr);                                \
  if (!tmp.ok()) co_return std::move(tmp).error();  \
  decl = std::move(tmp).value()
#define APP_CO_TRY_VOID(expr) APP_CO_TRY_VOID_IMPL(expr, KIT_CONCAT(app_co_try_, __LINE__))
#define APP_CO_TRY_VOID_IMPL(expr, tmp) \
  auto tmp = (expr);                    \
  if (!tmp.ok()) co_return std::move(tmp).error()
