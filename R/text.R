# Text for the console: the one layout that every printed view uses. Text
# is measured in display columns (wide characters count two, colour codes
# none) and broken at spaces, else at the separators inside ids and paths
# ("_", ".", "/", and "-", ",", ";", "="), and between characters only
# where a word has none.

# Text cut to at most `width` characters, ending in "..." when cut.
shorten <- function(text, width) {
  long <- !is.na(text) & text_width(text) > width
  text[long] <- vapply(text[long], function(t) {
    paste0(cut_width(t, max(width - 3L, 1L)), "...")
  }, "", USE.NAMES = FALSE)
  text
}

# The longest start of a text that is no wider than `width`, never cutting
# a character from its accents.
cut_width <- function(text, width) {
  chars <- characters(text)
  paste(chars[cumsum(character_widths(chars)) <= width], collapse = "")
}

# A text's characters as a reader sees them (a letter with its combining
# accents, an emoji sequence: cli's grapheme clusters, which
# cli::ansi_substr() counts too), and their widths in columns.
characters <- function(text) cli::utf8_graphemes(text)[[1L]]

character_widths <- function(chars) {
  w <- cli::utf8_nchar(chars, type = "width")
  w[is.na(w)] <- 1L
  pmax(w, 0L)
}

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

# Display width in console columns, colour codes aside.
text_width <- function(x) cli::ansi_nchar(x, type = "width")

# The characters after which an id, a path or a list may be broken.
break_after <- c("_", ".", "/", "-", ",", ";", "=")

# One line of text broken into lines no wider than `width`: at a space
# where it can, else after a separator (when `soft`), else between
# characters. A break that leaves a line less than a third full is taken
# only when the line has no later one. Later lines are indented by
# `indent`; colour codes are kept.
wrap_line <- function(x, width, soft = TRUE, indent = 0L) {
  width <- max(as.integer(width), 1L)
  indent <- if (width - indent >= 10L) as.integer(indent) else 0L
  if (is.na(x)) x <- "NA"
  plain <- cli::ansi_strip(x)
  if (text_width(plain) <= width) return(x)
  chars <- characters(plain)
  w <- character_widths(chars)
  n <- length(chars)
  space <- chars == " "
  softs <- if (soft) chars %in% break_after else logical(n)
  lines <- character()
  s <- 1L
  while (s <= n) {
    limit <- if (length(lines)) width - indent else width
    used <- cumsum(w[s:n])
    if (used[[length(used)]] <= limit) {
      lines <- c(lines, cli::ansi_substr(x, s, n))
      break
    }
    e <- s + max(sum(used <= limit), 1L) - 1L
    # a space just after the last character that fits ends the line there
    window <- s:min(e + 1L, n)
    early <- s + limit %/% 3L
    at_space <- window[space[window] & window > s]
    at_soft <- window[softs[window] & window <= e & window < n]
    late_space <- at_space[at_space > early]
    late_soft <- at_soft[at_soft >= early]
    # an early break is worth its short line only when the word after it
    # then fits on the next line whole
    next_limit <- width - indent
    fits_after <- function(p) {
      if (p >= n) return(TRUE)
      rest <- (p + 1L):n
      stop <- rest[space[rest] | softs[rest]]
      end <- if (length(stop)) stop[[1L]] else n
      sum(w[(p + 1L):end]) <= next_limit
    }
    early_space <- Filter(fits_after, rev(at_space))
    early_soft <- Filter(fits_after, rev(at_soft))
    cut <- if (length(late_space)) {
      c(max(late_space), 1L)
    } else if (length(late_soft)) {
      c(max(late_soft), 0L)
    } else if (length(early_space)) {
      c(early_space[[1L]], 1L)
    } else if (length(early_soft)) {
      c(early_soft[[1L]], 0L)
    } else {
      c(e, 0L)
    }
    # a space is dropped at the break; a separator ends its line
    lines <- c(lines, cli::ansi_substr(x, s, cut[[1L]] - cut[[2L]]))
    s <- cut[[1L]] + 1L
    while (s <= n && space[[s]]) s <- s + 1L
  }
  lines <- sub(" +$", "", lines)
  lines <- lines[nzchar(cli::ansi_strip(lines)) | seq_along(lines) == 1L]
  if (indent > 0L && length(lines) > 1L) {
    lines[-1L] <- paste0(strrep(" ", indent), lines[-1L])
  }
  lines
}

# Lines of text, each broken into lines no wider than `width`.
wrap_lines <- function(x, width, soft = TRUE) {
  unlist(lapply(x, wrap_line, width = width, soft = soft), use.names = FALSE)
}

# A paragraph as lines no wider than `width`, its first line indented by
# `indent` and the others by `exdent`.
wrap_text <- function(text, width, indent = 0L, exdent = 0L) {
  wrap_line(paste0(strrep(" ", indent), clean_text(text)), width, indent = exdent)
}

# Text padded with spaces to `width` columns.
pad_text <- function(x, width) {
  paste0(x, strrep(" ", pmax(0L, width - text_width(x))))
}

# A table whose cells wrap within their columns, one block of lines per
# row, the header first, columns two spaces apart; no line is wider than
# `width`. The cells of column `whole` (an id, which a search of the
# printed text should find) are never broken within their column: one
# wider than the column goes on a line of its own above the rest of its
# row, broken only where it is wider than the whole line.
text_table <- function(columns, widths, width, whole = NULL) {
  widths <- as.integer(widths)
  row_lines <- function(cells) {
    above <- character()
    if (!is.null(whole) && text_width(cells[[whole]]) > widths[[whole]]) {
      above <- wrap_line(cells[[whole]], width)
      cells[[whole]] <- ""
    }
    pieces <- Map(function(text, w) wrap_line(text, w), cells, widths)
    h <- max(lengths(pieces))
    pieces <- lapply(pieces, function(p) c(p, rep("", h - length(p))))
    lines <- sub("\\s+$", "", do.call(paste, c(Map(pad_text, pieces, widths), sep = "  ")))
    c(above, lines)
  }
  cells <- lapply(columns, clean_text)
  header <- row_lines(as.list(names(columns)))
  body <- unlist(lapply(seq_along(cells[[1L]]), function(i) {
    row_lines(lapply(cells, `[[`, i))
  }), use.names = FALSE)
  c(header, body)
}
