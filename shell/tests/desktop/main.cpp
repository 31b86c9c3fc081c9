#include <gtest/gtest.h>

#include "app.h"

// The suites keep the shell's objects alive to the process end, as the shell does, so their
// threads still run then: the process ends the way the shell's does, without static destructors
// pulling the logger from under a delivery thread that is still retrying.
int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  voruduv_shell::quit_now(RUN_ALL_TESTS());
}
