#include <gtest/gtest.h>
#include "ov2utils.h"
TEST(Utils, Placeholder) { EXPECT_EQ(toInt(QJsonValue(3.9)), 3); }
