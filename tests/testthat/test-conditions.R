# The package's own conditions and message helpers.

test_that("a count reads with its noun in the singular only for one", {
  cases <- list(
    list(0L, "0 sidecars"), list(1L, "1 sidecar"), list(1, "1 sidecar"),
    list(2L, "2 sidecars"), list(1e6, "1e+06 sidecars"),
    # past the integer range, as a file's size in bytes may be
    list(3e9, "3e+09 sidecars"), list(NA_integer_, "NA sidecars")
  )
  for (case in cases) {
    expect_identical(Tolvane:::count_of(case[[1]], "sidecar"), case[[2]])
  }
  expect_identical(Tolvane:::count_of(1L, "entry", "entries"), "1 entry")
  expect_identical(Tolvane:::count_of(3L, "entry", "entries"), "3 entries")
})
