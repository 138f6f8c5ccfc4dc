# Text for the console: the one layout engine of every printed view. Text is
# measured in display columns (wide characters count two, colour codes none)
# and broken at spaces, else after the separators of ids, paths and lists
# (`break_chars`). A word is never cut between its characters: one wider than
# its line is shown whole, past the width.

# ---- Measuring and cleaning -------------------------------------------------

# Display width in console columns, colour codes aside.
text_width <- function(x) cli::ansi_nchar(x, type = "width")

# Text that prints as one line: UTF-8, invalid bytes shown as <xx>, control
# characters escaped.
clean_text <- function(x) {
  x <- enc2utf8(as.character(x))
  bad <- !is.na(x) & !validUTF8(x)
  x[bad] <- iconv(x[bad], "UTF-8", "UTF-8", sub = "byte")
  x <- gsub("\n", "\\n", x, fixed = TRUE)
  x <- gsub("\t", "\\t", x, fixed = TRUE)
  gsub("[[:cntrl:]]", "?", x)
}

# Numbers with their thousands marked, "2,638"; NA stays NA. The marks go
# into the whole part by one pattern: formatC()'s big.mark is slow on many.
mark_thousands <- function(v) {
  text <- trimws(formatC(as.double(v), format = "fg", digits = 15L))
  whole <- sub("[.].*$", "", text)
  marked <- paste0(gsub("(\\d)(?=(\\d{3})+$)", "\\1,", whole, perl = TRUE),
                   substring(text, nchar(whole) + 1L))
  marked[is.na(v)] <- NA_character_
  marked
}

# Text padded with spaces to `width` columns, on the left when `right`.
pad_text <- function(x, width, right = FALSE) {
  as.character(cli::ansi_align(x, width, if (right) "right" else "left"))
}

# Text cut to at most `width` columns (four at least), ending in "..." when
# cut: for values shortened on purpose, never for a line that wraps.
shorten <- function(text, width) {
  long <- !is.na(text) & text_width(text) > width
  text[long] <- cli::ansi_strtrim(text[long], max(width, 4L), ellipsis = "...")
  text
}

# ---- Breaking lines ---------------------------------------------------------

# The characters after which a line may break inside a word: the separators
# of ids and paths ("_", ".", "/") and of lists and parameters.
break_chars <- c("_", ".", "/", ",", ";", "=")
break_class <- paste0("[", paste(break_chars, collapse = ""), "]")

# The width of the widest piece of each text that no break may split.
word_width <- function(x) {
  at <- sprintf("(?<=%s)(?!%s)| +", break_class, break_class)
  pieces <- strsplit(cli::ansi_strip(x), at, perl = TRUE)
  widths <- split(text_width(unlist(pieces)), rep.int(seq_along(x), lengths(pieces)))
  out <- numeric(length(x))
  out[as.integer(names(widths))] <- vapply(widths, max, 0)
  out
}

# One line of text broken into lines no wider than `width` (later lines
# indented by `indent`, when that leaves ten columns), colour codes kept.
wrap_line <- function(x, width, indent = 0L) {
  width <- max(as.integer(width), 1L)
  indent <- if (width - indent >= 10L) as.integer(indent) else 0L
  if (is.na(x)) x <- "NA"
  plain <- cli::ansi_strip(x)
  if (text_width(plain) <= width) return(x)
  # the characters as a reader sees them (a letter with its accents, an
  # emoji sequence): cli's grapheme clusters, which ansi_substr() counts
  at <- line_breaks(cli::utf8_graphemes(plain)[[1L]], width, width - indent)
  lines <- cli::ansi_substr(rep(x, nrow(at)), at$start, at$end)
  if (indent > 0L) lines[-1L] <- paste0(strrep(" ", indent), lines[-1L])
  as.character(lines)
}

# Where each line starts and ends among `chars`, the first line `first`
# columns wide and the others `later`. A line ends before a space, or after
# a separator that ends a run of them; the latest such end is taken that
# fills a third of the line, else the latest at all. A word with no end
# within the line runs on to its first end past it. Spaces at a break are
# dropped.
line_breaks <- function(chars, first, later) {
  n <- length(chars)
  w <- cli::utf8_nchar(chars, type = "width")
  w <- pmax(ifelse(is.na(w), 1L, w), 0L)
  space <- chars == " "
  next_space <- c(space[-1L], FALSE)
  sep <- chars %in% break_chars
  at_space <- !space & next_space
  at_sep <- sep & !c(sep[-1L], TRUE) & !next_space
  ends <- which(at_space | at_sep)
  starts <- stops <- integer()
  s <- 1L
  while (s <= n) {
    limit <- if (length(starts)) later else first
    used <- cumsum(w[s:n])
    fit <- s - 1L + sum(used <= limit)
    e <- if (used[[length(used)]] <= limit) n else {
      within <- ends[ends >= s & ends <= fit]
      late <- within[used[within - s + 1L] >= limit / 3]
      choices <- list(late[at_space[late]], late, within[at_space[within]], within)
      found <- Filter(length, choices)
      if (length(found)) max(found[[1L]]) else c(ends[ends > fit], n)[[1L]]
    }
    starts <- c(starts, s)
    stops <- c(stops, e)
    s <- e + 1L
    while (s <= n && space[[s]]) s <- s + 1L
  }
  data.frame(start = starts, end = stops)
}

# Lines of text, each broken as wrap_line() breaks it.
wrap_lines <- function(x, width, indent = 0L) {
  unlist(lapply(x, wrap_line, width = width, indent = indent), use.names = FALSE)
}

# Paragraphs as lines no wider than `width`, each one's first line indented
# by `indent` and the others by `exdent`.
wrap_text <- function(text, width, indent = 0L, exdent = 0L) {
  wrap_lines(paste0(strrep(" ", indent), clean_text(text)), width, exdent)
}

# Items joined by `sep` into lines no wider than `width`, a line that goes
# on ending in the separator's mark ("," for ", "); an item wider than a
# line is broken as wrap_line() breaks it.
pack_items <- function(items, width, sep = " ") {
  mark <- sub(" +$", "", sep)
  lines <- character()
  current <- NULL
  for (item in items) {
    joined <- paste0(current, sep, item)
    if (!is.null(current) && text_width(joined) + nchar(mark) <= width) {
      current <- joined
      next
    }
    if (!is.null(current)) lines <- c(lines, paste0(current, mark))
    pieces <- wrap_line(item, width)
    lines <- c(lines, pieces[-length(pieces)])
    current <- pieces[[length(pieces)]]
  }
  c(lines, current)
}

# ---- Tables -----------------------------------------------------------------

# One row of a table as lines: each cell (a text, or the lines it is already
# laid out in) broken within its column, padded to the column's width (on
# the left where `right`), the columns two spaces apart. The cell of column
# `whole` is never broken within its column: one wider goes on lines of its
# own above the rest of the row, after the first lines of the cells before
# it, broken only where it is wider than the whole `width`.
table_row <- function(cells, widths, width, right = FALSE, whole = NULL) {
  right <- rep_len(right, length(cells))
  join <- function(parts) sub(" +$", "", do.call(paste, c(parts, sep = "  ")))
  above <- character()
  if (!is.null(whole) && max(text_width(cells[[whole]])) > widths[[whole]]) {
    before <- seq_len(whole - 1L)
    lead <- sum(widths[before]) + 2L * length(before)
    lines <- wrap_line(cells[[whole]], width - lead)
    firsts <- Map(function(cell, w, r) paste0(pad_text(cell[[1L]], w, r), "  "),
                  cells[before], widths[before], right[before])
    above <- c(paste0(paste(firsts, collapse = ""), lines[[1L]]),
               if (length(lines) > 1L) paste0(strrep(" ", lead), lines[-1L]))
    cells[before] <- lapply(cells[before], function(cell) c("", cell[-1L]))
    cells[[whole]] <- ""
  }
  cells <- Map(function(cell, w) wrap_lines(cell, w), cells, widths)
  h <- max(lengths(cells), 1L)
  c(above, join(Map(function(cell, w, r) pad_text(c(cell, rep("", h - length(cell))), w, r),
                    cells, widths, right)))
}

# A table of text columns (named by their headers), every cell wrapped
# within its column, the header first. A column is never narrower than its
# widest word, except column `whole` (an id, which a search of the printed
# text should find), whose wider cells go on lines of their own.
text_table <- function(columns, widths, width, whole = NULL) {
  cells <- lapply(columns, clean_text)
  widths <- pmax(as.integer(widths), column_floor(cells, whole))
  header <- table_row(as.list(names(columns)), widths, width, whole = whole)
  body <- lapply(seq_along(cells[[1L]]), function(i) {
    table_row(lapply(cells, `[[`, i), widths, width, whole = whole)
  })
  c(header, unlist(body, use.names = FALSE))
}

# The narrowest each column can be without cutting a word: its widest word
# (with its header's); none for the `whole` column, whose wider cells go on
# lines of their own.
column_floor <- function(cells, whole = NULL) {
  floor <- vapply(names(cells), function(k) max(word_width(c(k, cells[[k]]))), 0)
  if (!is.null(whole)) floor[[whole]] <- 0
  unname(floor)
}
