# Label placement for the pictures: each label is put where its box lies
# inside the device and clear of every box placed before it, so that no two
# labels overlap and none runs off the device. Boxes are kept as fractions
# of the device (0 to 1), as the pictures return them.

# A board of placed boxes, and obstacles (drawn marks that labels must not
# cover but that are not labels themselves).
label_board <- function(margin = 0.004) {
  b <- new.env(parent = emptyenv())
  b$label <- character()
  b$role <- character()
  b$box <- matrix(numeric(), 0L, 4L)
  b$blocked <- matrix(numeric(), 0L, 4L)
  b$margin <- margin
  b
}

# Whether a box (x0, y0, x1, y1, in device fractions) lies inside the device
# and clear of the board's boxes and obstacles.
board_fits <- function(board, box, obstacles = TRUE) {
  m <- board$margin
  if (anyNA(box) || box[[1L]] < m || box[[2L]] < m || box[[3L]] > 1 - m ||
      box[[4L]] > 1 - m) {
    return(FALSE)
  }
  clear <- function(b) {
    !nrow(b) || !any(box[[1L]] < b[, 3L] & box[[3L]] > b[, 1L] &
                       box[[2L]] < b[, 4L] & box[[4L]] > b[, 2L])
  }
  clear(board$box) && (!obstacles || clear(board$blocked))
}

board_add <- function(board, box, label, role) {
  board$box <- rbind(board$box, box, deparse.level = 0L)
  board$label <- c(board$label, label)
  board$role <- c(board$role, role)
  invisible(board)
}

# Keeps labels off a box, or off each row of a matrix of boxes.
board_block <- function(board, box) {
  board$blocked <- rbind(board$blocked, box, deparse.level = 0L)
  invisible(board)
}

# The one placer of every label of the pictures: text at (x, y), in device
# fractions, drawn where its box lies inside the device and clear of the
# board (and, with `obstacles`, of its blocked marks), and recorded on the
# board under `label`; gives the box, or NULL when there is no room there
# (and nothing is drawn).
place_label <- function(board, x, y, text, role, cex = 1, adj = c(0.5, 0.5), srt = 0,
                        font = 1L, col = "black", obstacles = TRUE, label = text) {
  box <- text_box(x, y, text, cex, adj = adj, srt = srt, font = font)
  if (!board_fits(board, box, obstacles)) return(NULL)
  device_text(x, y, text, cex = cex, adj = adj, srt = srt, font = font, col = col)
  board_add(board, box, label, role)
  box
}

# The title, shrunk or wrapped to fit the width, at the top; gives the
# height left below it, as a fraction of the device.
draw_title <- function(board, main) {
  y <- 1 - 0.5 * graphics::strheight("M", units = "inches") / graphics::par("din")[[2L]] - 0.01
  if (!nzchar(main)) return(0.99)
  text <- clean_text(main)
  for (form in label_forms(text, 3L)) {
    for (cex in c(1.1, 0.95, 0.8, 0.7)) {
      box <- place_label(board, 0.5, y, form, "title", cex = cex, adj = c(0.5, 1),
                         font = 2L, label = text)
      if (!is.null(box)) return(box[[2L]])
    }
  }
  0.99
}

# One line of small text, centred at height y, shortened until it fits;
# gives the height it takes, as a fraction of the device.
place_line <- function(board, text, y, cex, col, role) {
  text <- clean_text(text)
  for (k in 0:20) {
    shown <- if (k) shorten(text, max(nchar(text) - 8L * k, 4L)) else text
    box <- place_label(board, 0.5, y, shown, role, cex = cex, adj = c(0.5, 1), col = col,
                       obstacles = FALSE)
    if (!is.null(box)) return(y - box[[2L]])
  }
  0
}

# Readies the current device for a picture drawn in device fractions, kept
# from the screen until it is whole; gives the function that puts back what
# it changed. Only that is put back: all of the settings (par(no.readonly =
# TRUE)) do not go back on a device too small for the default margins.
picture_frame <- function(xpd = FALSE) {
  grDevices::dev.hold()
  op <- c(list(new = graphics::par("new")),
          graphics::par(mar = c(0, 0, 0, 0), oma = c(0, 0, 0, 0), xpd = xpd))
  forget_text_sizes()
  graphics::plot.new()
  graphics::plot.window(c(0, 1), c(0, 1), xaxs = "i", yaxs = "i")
  function() {
    forget_text_sizes()
    graphics::par(op)
    grDevices::dev.flush()
  }
}

# The board's boxes as the pictures return them.
board_labels <- function(board) {
  data.frame(label = board$label,
             x0 = board$box[, 1L], y0 = board$box[, 2L],
             x1 = board$box[, 3L], y1 = board$box[, 4L],
             role = board$role, stringsAsFactors = FALSE)
}

# The box of text drawn by text(x, y, label, cex, adj, srt) at a point given
# in device fractions; srt is 0 or 90. A little room is kept around it.
text_box <- function(x, y, label, cex, adj = c(0.5, 0.5), srt = 0, font = 1L) {
  din <- device_inches()
  size <- text_size(label, cex, font)
  w <- size[[1L]]
  h <- size[[2L]]
  pad <- 0.02
  if (srt == 90) {
    box <- c(x - (1 - adj[[2L]]) * h / din[[1L]], y - adj[[1L]] * w / din[[2L]],
             x + adj[[2L]] * h / din[[1L]], y + (1 - adj[[1L]]) * w / din[[2L]])
  } else {
    box <- c(x - adj[[1L]] * w / din[[1L]], y - adj[[2L]] * h / din[[2L]],
             x + (1 - adj[[1L]]) * w / din[[1L]], y + (1 - adj[[2L]]) * h / din[[2L]])
  }
  box + c(-1, -1, 1, 1) * c(pad / din[[1L]], pad / din[[2L]])
}

# The width and height of a text in inches, with room for descenders,
# measured once per picture: a label is tried in many places.
text_sizes <- new.env(parent = emptyenv())

text_size <- function(label, cex, font) {
  key <- paste(cex, font, label, sep = "\r")
  size <- text_sizes[[key]]
  if (is.null(size)) {
    size <- c(graphics::strwidth(label, units = "inches", cex = cex, font = font),
              graphics::strheight(label, units = "inches", cex = cex, font = font) +
                0.35 * graphics::strheight("M", units = "inches", cex = cex, font = font))
    text_sizes[[key]] <- size
  }
  size
}

# The device's width and height in inches, read once per picture.
device_inches <- function() {
  din <- text_sizes[["\rdin"]]
  if (is.null(din)) {
    din <- graphics::par("din")
    text_sizes[["\rdin"]] <- din
  }
  din
}

# Forgets the sizes measured, for a picture on another device.
forget_text_sizes <- function() {
  rm(list = ls(text_sizes, all.names = TRUE), envir = text_sizes)
}

# Moves a box sideways (by at most its own width) to lie inside the
# device; returns the shift.
shift_inside <- function(box, margin = 0.005) {
  if (box[[1L]] < margin) return(margin - box[[1L]])
  if (box[[3L]] > 1 - margin) return(1 - margin - box[[3L]])
  0
}

# Device fractions from the current plot's user coordinates, and back.
to_device <- function(x, y) {
  c(graphics::grconvertX(x, "user", "ndc"), graphics::grconvertY(y, "user", "ndc"))
}
from_device <- function(x, y) {
  c(graphics::grconvertX(x, "ndc", "user"), graphics::grconvertY(y, "ndc", "user"))
}

# Text drawn at a point given in device fractions.
device_text <- function(x, y, label, ...) {
  at <- from_device(x, y)
  graphics::text(at[[1L]], at[[2L]], label, xpd = NA, ...)
}

# A label's forms, from the whole text on one line to the text wrapped onto
# two or three lines.
label_forms <- function(text, lines = 3L) {
  if (is.na(text)) text <- "NA"
  key <- paste("\rforms", lines, text)
  forms <- text_sizes[[key]]
  if (is.null(forms)) {
    forms <- wrapped_forms(text, lines)
    text_sizes[[key]] <- forms
  }
  forms
}

wrapped_forms <- function(text, lines) {
  forms <- text
  n <- nchar(text)
  for (k in seq_len(lines)[-1L]) {
    if (n < 2 * k) break
    wrapped <- wrap_line(text, ceiling(n / k) + 2L)
    if (length(wrapped) <= lines) forms <- c(forms, paste(wrapped, collapse = "\n"))
  }
  unique(forms)
}

# Text shortened with "..." until it is no wider than `inches` drawn at
# `cex`, or until a few columns are left. The cut is by display width,
# which falls at every try, so text with characters that take no column
# (combining accents, direction marks) is shortened too.
shorten_to_fit <- function(text, inches, cex) {
  fit <- text
  w <- text_width(text)
  # a little slack, so that text measured to the room is not cut
  while (w > 4L &&
         graphics::strwidth(fit, units = "inches", cex = cex) > inches + 1e-6) {
    w <- w - 2L
    fit <- shorten(text, w)
  }
  fit
}
