// Keeps the test support library non-empty before any helper exists.
namespace marlune_test_support_anchor { int unused; }
