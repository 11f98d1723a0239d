/*
 * Checks a result, evaluating it once, and prints its error message on failure; ASSERT_OK also
 * returns, so its caller must return void.
 */
#pragma once

#include <gtest/gtest.h>

// Failure output shows the message, not just "false".
#define ASSERT_OK(expr)                    \
  do {                                     \
    auto r_ = (expr);                      \
    ASSERT_TRUE(r_) << r_.error().message; \
  } while (0)
#define EXPECT_OK(expr)                    \
  do {                                     \
    auto r_ = (expr);                      \
    EXPECT_TRUE(r_) << r_.error().message; \
  } while (0)
