// Reading helpers shared by the parser's source files: each ends the parsing step with
// H26X_PARSE_INVALID_STREAM when a syntax element runs out of data or breaks its limit.
#pragma once

// Needs br_ in scope and an enclosing function that returns H26X_PARSE_RESULT. The value passes
// through a local int, so *out keeps its old content when the read fails and need not be an int
// itself. The do/while makes the macro one statement, so it can be the unbraced body of an if.
#define READ_BITS_OR_RETURN(num_bits, out)           \
    do                                               \
    {                                                \
        int read_value_;                             \
        if (!br_.ReadBits((num_bits), &read_value_)) \
            return H26X_PARSE_INVALID_STREAM;        \
        *(out) = read_value_;                        \
    } while (0)

// The comparison with 0 turns the bit into true or false before it is stored.
#define READ_BOOL_OR_RETURN(out)              \
    do                                        \
    {                                         \
        int read_value_;                      \
        if (!br_.ReadBits(1, &read_value_))   \
            return H26X_PARSE_INVALID_STREAM; \
        *(out) = read_value_ != 0;            \
    } while (0)

// The value is dropped, but the reader still advances and a shortage of data still ends the step.
#define SKIP_BITS_OR_RETURN(num_bits)                \
    do                                               \
    {                                                \
        int read_value_;                             \
        if (!br_.ReadBits((num_bits), &read_value_)) \
            return H26X_PARSE_INVALID_STREAM;        \
    } while (0)

// Hands out straight to ReadUE, so it must be an int*; every failure code becomes an invalid
// stream.
#define READ_UE_OR_RETURN(out)                \
    do                                        \
    {                                         \
        if (ReadUE(out) != H26X_PARSE_OK)     \
            return H26X_PARSE_INVALID_STREAM; \
    } while (0)

#define READ_SE_OR_RETURN(out)                \
    do                                        \
    {                                         \
        if (ReadSE(out) != H26X_PARSE_OK)     \
            return H26X_PARSE_INVALID_STREAM; \
    } while (0)

// Both bounds are inclusive. The value can be evaluated twice, so it must have no side effects.
#define IN_RANGE_OR_RETURN(value, min, max)     \
    do                                          \
    {                                           \
        if ((value) < (min) || (value) > (max)) \
            return H26X_PARSE_INVALID_STREAM;   \
    } while (0)

#define TRUE_OR_RETURN(condition)             \
    do                                        \
    {                                         \
        if (!(condition))                     \
            return H26X_PARSE_INVALID_STREAM; \
    } while (0)

// Passes on the step's own failure code unchanged, and evaluates the step once, so the reader
// moves only once.
#define PARSE_OR_RETURN(step)                          \
    do                                                 \
    {                                                  \
        const H26X_PARSE_RESULT step_result_ = (step); \
        if (step_result_ != H26X_PARSE_OK)             \
            return step_result_;                       \
    } while (0)
