// SPDX-License-Identifier: GPL-3.0-or-later
// ads1256_add_test's PROPERTIES reach every discovered case whole: an
// ENVIRONMENT of two settings gives the case both (registered with
// ENVIRONMENT "ADS1256_TEST_FIRST=first;ADS1256_TEST_SECOND=second value").
#include <cstdlib>
#include <string>

#include <gtest/gtest.h>

namespace {

std::string setting(const char* name)
{
    const char* value = std::getenv(name);
    return value ? value : "(not set)";
}

TEST(TestProperties, EveryEnvironmentSettingReachesTheCase)
{
    EXPECT_EQ(setting("ADS1256_TEST_FIRST"), "first");
    EXPECT_EQ(setting("ADS1256_TEST_SECOND"), "second value");
}

} // namespace
