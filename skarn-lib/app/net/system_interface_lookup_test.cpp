/*
 * Checks, on the machine's own interfaces, that the configuration's lookup and the engine's agree
 * on lo and that an unknown name gives nothing.
 */
#include "skarn-lib/app/net/system_interface_lookup.h"

#include <gtest/gtest.h>

#include "skarn-lib/proxy/net/interfaces.h"

namespace skarn::net {
namespace {

TEST(InterfaceLookupSeam, FindsInterfacesByNameForTheConfiguration) {
  const auto& lookup = engine_interface_lookup();
  auto lo = lookup.find_interface("lo");
  if (!lo) GTEST_SKIP() << "no interface named lo";
  EXPECT_EQ(lo->index, find_interface("lo")->index);
  EXPECT_FALSE(lookup.find_interface("no-such-if0"));
}

}  // namespace
}  // namespace skarn::net
