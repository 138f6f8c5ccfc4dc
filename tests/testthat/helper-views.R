# Fixtures for the console views and the pictures.

# A project of `n` datasets as a catalog: a few samples, their subsets, a
# merge of two subsets in every tenth place, and (from 10 datasets on) a
# subset whose parent is not in the catalog and one its parent does not
# list. With `long`, ids are 200 characters.
lineage_project <- function(n, long = FALSE) {
  set.seed(n)
  id <- function(i) {
    base <- sprintf("pbmc_%03d", i)
    if (long) substr(paste0(base, strrep("_subset_of_cluster_long_name", 10)), 1, 200) else base
  }
  recs <- list()
  roots <- max(1L, min(3L, n %/% 8L))
  for (i in seq_len(n)) {
    if (i <= roots) {
      recs[[i]] <- build_folvex(id(i), lineage = character())
    } else if (i %% 10L == 0L && i > 3L) {
      p <- sample(i - 1L, 2L)
      rec <- build_folvex(id(i), lineage = expected_lineage(recs[p]))
      rec$parent_ids <- vapply(recs[p], `[[`, "", "object_id")
      rec$rds_parents <- c(NA_character_, NA_character_)
      recs[[i]] <- rec
      for (k in p) recs[[k]] <- register_child(recs[[k]], rec)
    } else {
      p <- if (i <= 2L * roots + 1L) ((i - 1L) %% roots) + 1L else sample(i - 1L, 1L)
      recs[[i]] <- derive_folvex(recs[[p]], id(i))
      if (!(n >= 10L && i == n)) recs[[p]] <- register_child(recs[[p]], recs[[i]])
    }
  }
  if (n >= 10L) recs[[n - 1L]] <- derive_folvex(build_folvex("lost_parent"), id(n - 1L))
  record_catalog(recs)
}

# Whether label boxes (a data frame with x0, y0, x1, y1) all lie inside the
# device and no two overlap.
label_boxes_ok <- function(boxes) {
  inside <- with(boxes, x0 >= 0 & y0 >= 0 & x1 <= 1 & y1 <= 1 & x0 < x1 & y0 < y1)
  n <- nrow(boxes)
  overlaps <- 0L
  for (i in seq_len(max(n - 1L, 0L))) {
    j <- (i + 1L):n
    overlaps <- overlaps + sum(boxes$x0[i] < boxes$x1[j] & boxes$x1[i] > boxes$x0[j] &
                                 boxes$y0[i] < boxes$y1[j] & boxes$y1[i] > boxes$y0[j])
  }
  list(outside = boxes$label[!inside], overlaps = overlaps)
}

# A log of `n` steps whose counts fall, every fifth step recording the
# features it used (n_features) apart from the object's genes. With `long`,
# step names are 200 characters.
features_log <- function(n, long = FALSE) {
  lapply(seq_len(n), function(i) {
    name <- sprintf("step_%03d", i)
    if (long) name <- substr(paste0(name, strrep("_normalise_and_filter", 10)), 1, 200)
    params <- list(i = i)
    if (i %% 5L == 0L) params[[".tolvane"]] <- list(n_features = 2000L)
    list(step = name, time = sprintf("2026-12-21 %02d:%02d:00", 8 + i %/% 60, i %% 60),
         n_cells = as.integer(2700 - 10 * i), n_genes = 32738L, params = params)
  })
}

# A value without its "labels" attribute.
unclass_labels <- function(x) {
  attr(x, "labels") <- NULL
  x
}

# Whether every line fits `width`, but for a word with no place to break
# (no space, and no separator of ids, paths or lists before its end), which
# runs on whole past the width from where it starts within it.
fits_width <- function(lines, width) {
  plain <- cli::ansi_strip(lines)
  over <- nchar(plain, type = "width") > width
  word <- sub("^.* ", "", plain[over])
  start <- nchar(plain[over], type = "width") - nchar(word, type = "width")
  all(start < width & !grepl("[_./,;=][^_./,;=]", word))
}
