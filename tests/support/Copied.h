// A packed record's member may lie misaligned, so it is read into a value before a macro or function
// binds a reference to it: EXPECT_EQ(Copied(record.field), 3u).
#pragma once

template <class T>
constexpr T Copied(T value)
{
    return value;
}
