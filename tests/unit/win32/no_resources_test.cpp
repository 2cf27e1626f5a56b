/*
 * Checks that lookups in a program without resources fail quietly: finders return null, loaders
 * return false, and loading a string returns zero and empties the buffer.
 */
#include "win32_resources.h"

#include <gtest/gtest.h>

TEST(NoResources, LookupsFindNothing) {
    EXPECT_EQ(FindResourceA(nullptr, MAKEINTRESOURCE(1), RT_VERSION), nullptr);
    EXPECT_EQ(FindResourceA(nullptr, "robotnoise", "WAV"), nullptr);
    char text[8] = "x";
    EXPECT_EQ(LoadStringA(nullptr, 101, text, sizeof text), 0);
    EXPECT_STREQ(text, "");
    win32::DialogTemplate dialog;
    EXPECT_FALSE(win32::LoadDialogTemplate(102, &dialog));
    std::vector<win32::IconImage> images;
    EXPECT_FALSE(win32::LoadIconGroup(MAKEINTRESOURCE(128), &images));
}
