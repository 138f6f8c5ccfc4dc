# The lineage of a project mended: children saved before their parents,
# and repair_lineage().

# ---- A parent's location in a child's record --------------------------------

# The record with the location of its k-th parent (see record_parents()):
# in rds_parent, or for a merged record in its extra field of every
# parent's location.
set_parent_location <- function(record, k, location) {
  if (is.null(record[[merge_field("ids")]])) {
    record$rds_parent <- location
    return(record)
  }
  field <- merge_field("locations")
  locations <- as.character(record[[field]])
  length(locations) <- length(record[[merge_field("ids")]])
  locations[k] <- location
  record[[field]] <- locations
  record
}

# A record about to be saved over `saved`, the record on disk: a parent's
# location that the record lacks (NA) and that was filled on disk since
# (the parent was saved after it) is kept, as registered children are.
keep_filled_parents <- function(record, saved) {
  mine <- record_parents(record)
  theirs <- record_parents(saved)
  if (!nrow(mine) || !identical(mine$parent_id, theirs$parent_id)) return(record)
  fill <- which(is.na(mine$rds_parent) & !is.na(theirs$rds_parent))
  for (k in fill) record <- set_parent_location(record, k, theirs$rds_parent[[k]])
  record
}

# ---- Children saved before their parent -------------------------------------

# A child saved in a project while a parent it names is not saved (or not
# where the child says) leaves a note in the project's `.tolvane/waiting`:
# a small file of two lines, the parent's id and the child's location,
# named by both. The parent's save reads the notes of its id, and for each
# child that still names it (with no location, or this one) fills the
# child's location of it and registers the child. A note is only a hint:
# everything is checked against the sidecars, and a note whose child is
# gone or names another parent is deleted.

waiting_dir <- function(root) file.path(root, project_dir_name, "waiting")

# A short key of a string for a file name: two 32-bit polynomial hashes of
# its UTF-8 bytes, in hex (the note's content says what it is for).
name_key <- function(text) {
  bytes <- as.integer(charToRaw(enc2utf8(text)))
  a <- 5381
  b <- 0
  for (x in bytes) {
    a <- (a * 33 + x) %% 4294967296
    b <- (b * 65599 + x) %% 4294967296
  }
  halves <- as.integer(c(a %/% 65536, a %% 65536, b %/% 65536, b %% 65536))
  paste(sprintf("%04x", halves), collapse = "")
}

# After the save of `record` at `path`: notes for its parents that are not
# saved, and the registration of the children waiting for it. A failure
# here is a warning: the dataset itself is saved.
register_waiting <- function(record, path) {
  abs <- absolute_path(path)
  root <- project_root(dirname(abs))
  if (is.na(root)) return(invisible())
  done <- tryCatch({
    note_missing_parents(record, abs, root)
    adopt_waiting_children(record, abs, root)
  }, tolvane_error = function(e) e, error = function(e) e)
  if (inherits(done, "condition")) {
    warn_dataset(sprintf(paste0(
      "%s was saved, but the children or parents saved out of order could ",
      "not all be linked to it (repair_lineage() finishes it): %s"),
      shown_path(record$object_id), conditionMessage(done)))
  }
  invisible()
}

note_missing_parents <- function(record, abs, root) {
  parents <- record_parents(record)
  dir <- waiting_dir(root)
  for (k in seq_len(nrow(parents))) {
    id <- parents$parent_id[[k]]
    location <- parents$rds_parent[[k]]
    saved <- !is.na(location) &&
      any(file.exists(vapply(saved_location_candidates(location, dirname(abs)),
                             sidecar_path, "")))
    note <- file.path(dir, paste0(name_key(id), "-", name_key(record$rds_self)))
    if (saved && file.exists(note)) unlink(note)
    if (saved || file.exists(note)) next
    make_dir(dir)
    write_lines_atomic(c(id, record$rds_self), note)
  }
}

adopt_waiting_children <- function(record, abs, root) {
  dir <- waiting_dir(root)
  if (!dir.exists(dir)) return(invisible())
  id <- record$object_id
  notes <- list.files(dir, pattern = paste0("^", name_key(id), "-[0-9a-f]{16}$"),
                      full.names = TRUE)
  for (note in notes) {
    lines <- tryCatch(readLines(note, warn = FALSE, encoding = "UTF-8"),
                      error = function(e) NULL, warning = function(w) NULL)
    if (length(lines) != 2L || !identical(lines[[1L]], id)) {
      if (!is.null(lines)) unlink(note)
      next
    }
    child_path <- resolve_location(lines[[2L]], root)
    if (adopt_child(child_path, record, abs)) unlink(note)
  }
  invisible()
}

# Fills the saved child's empty location of the parent `parent` (saved at
# abs) and registers the child there. TRUE when the note is done with (the
# child is linked, gone, or names another parent), FALSE to keep it.
adopt_child <- function(child_path, parent, abs) {
  sidecar <- sidecar_path(child_path)
  if (!file.exists(sidecar)) return(TRUE)
  content <- read_sidecar(sidecar)
  if (is.character(content)) return(FALSE)
  ks <- mine_of(content$record, parent$object_id, abs)
  if (!length(ks)) return(TRUE)
  location <- stored_location(abs)
  child <- content$record
  if (anyNA(record_parents(child)$rds_parent[ks])) {
    child <- update_folvex(sidecar, function(r) {
      ks <- mine_of(r, parent$object_id, abs)
      for (k in ks) if (is.na(record_parents(r)$rds_parent[[k]])) {
        r <- set_parent_location(r, k, location)
      }
      r
    })
  }
  register_in(abs, sidecar_path(abs), parent$object_id, child)
  TRUE
}

# The parents of record (their positions) that are `id` with no location
# or with a location of the file abs.
mine_of <- function(record, id, abs) {
  parents <- record_parents(record)
  root <- project_root(dirname(abs))
  at <- which(parents$parent_id == id)
  at[vapply(parents$rds_parent[at], function(location) {
    is.na(location) || same_file(resolve_location(location, root), abs)
  }, NA)]
}

# ---- repair_lineage() -------------------------------------------------------

#' Mend the lineage links of a project
#'
#' `repair_lineage()` mends what [check_lineage()] finds in a project where
#' the fix is certain, and lists what it leaves alone. Certain are:
#' * a dataset's own location (`rds_self`) that is not where its files are
#'   (after the project moved, or a dataset saved before the directory was
#'   a project, with an absolute path): it becomes the location of its data
#'   file relative to the project;
#' * a parent's location in a child's record (`rds_parent`, or a merged
#'   record's `rds_parents` entry) that is missing or names another file,
#'   when the parent is saved in the project under that id;
#' * a child that its parent does not list (saved before the parent, or
#'   with `register = FALSE`), or lists at another location, when the child
#'   is saved in the project and names that parent; and a parent whose
#'   `rds_children` has another length than `children` when every child it
#'   lists is saved in the project.
#'
#' Not certain, and left alone: datasets that share an id (no link to or
#' from them is changed), a parent that is nowhere in the project, a child
#' that a parent lists but that is missing or names another parent, and
#' sidecars that cannot be read or whose data file is missing or replaced.
#'
#' Each dataset changed is updated as [update_folvex()] updates it: under
#' the dataset's lock, re-read under it, with the checked write, one
#' dataset at a time. An interrupted repair thus leaves every dataset
#' readable (each as it was or as mended), and running it again finishes
#' the work.
#'
#' @param dir The project directory, or a directory inside the project
#'   (the whole project is repaired): a single string.
#' @param dry_run `TRUE` to change nothing and say what would change;
#'   `FALSE` (the default) to make the changes.
#'
#' @return A data frame of class `tolvane_repair` (its print shows one row
#'   per change at the console's width), invisibly when something was
#'   changed, with one
#'   row per change and per case left alone, in catalog order: `object`
#'   (the dataset's id), `field` (the record field), `entry` (the parent or
#'   child that an entry of a lineage field is of; `NA` for `rds_self`),
#'   `from` and `to` (the values before and after), `action` (`"changed"`,
#'   `"would change"` with `dry_run = TRUE`, `"failed"` when the update was
#'   refused, or `"left alone"`) and `detail` (why, for the last two).
#' @seealso [check_lineage()], [use_project()], [save_dataset()]
#' @export
#' @examples
#' if (requireNamespace("SeuratObject", quietly = TRUE)) {
#'   dir <- file.path(tempdir(), "repair-example")
#'   use_project(dir)
#'   pbmc <- SeuratObject::pbmc_small
#'   folvex(pbmc) <- build_folvex("pbmc_small", species = "human")
#'   pbmc <- save_dataset(pbmc, file.path(dir, "pbmc_small.rds"))
#'   sub <- pbmc[, 1:20]
#'   folvex(sub) <- derive_folvex(folvex(pbmc), "pbmc_sub")
#'   save_dataset(sub, file.path(dir, "pbmc_sub.rds"), register = FALSE)
#'   check_lineage(folvex_catalog(dir))
#'   repair_lineage(dir, dry_run = TRUE)
#'   repair_lineage(dir)
#'   check_lineage(folvex_catalog(dir))
#'   use_project(NULL)
#' }
repair_lineage <- function(dir, dry_run = FALSE) {
  check_path(dir, "dir")
  check_flag(dry_run, "dry_run")
  if (!dir.exists(dir)) {
    abort("argument", sprintf("`dir` must be an existing directory, not %s",
                              shown_path(dir)), data = list(arg = "dir"))
  }
  root <- project_root(normalizePath(dir, winslash = "/", mustWork = TRUE))
  if (is.na(root)) {
    abort("argument", sprintf(paste0(
      "`dir` is not a project: neither %s nor a directory above it holds ",
      "`.tolvane`; make it one with use_project()"), shown_path(dir)),
      data = list(arg = "dir"))
  }
  if (!dry_run && !(writable_dir(root) && writable_dir(file.path(root, project_dir_name)))) {
    abort("file", sprintf(paste0(
      "the project %s is read-only, so its lineage cannot be repaired; ",
      "`dry_run = TRUE` shows what a repair would change"), shown_path(root)),
      data = list(path = root))
  }
  # a save or move left half-done is finished first (the catalog would too,
  # but a dry run must see what is really there)
  if (!dry_run) finish_journals(root)
  catalog <- folvex_catalog(root)
  out <- repair_plan(catalog, root)
  change <- out$action == "change"
  out$action[change] <- if (dry_run) "would change" else "changed"
  if (!dry_run && any(change)) out[change, ] <- apply_repairs(out[change, , drop = FALSE])
  # by dataset, its changes before what is left alone
  out <- out[order(out$row, !change, method = "radix"), repair_columns[-1L], drop = FALSE]
  rownames(out) <- NULL
  class(out) <- c("tolvane_repair", "data.frame")
  if (!dry_run && any(out$action == "changed")) invisible(out) else out
}

#' @export
print.tolvane_repair <- function(x, ...) {
  cat(format(x, ...), sep = "\n")
  invisible(x)
}

#' @export
format.tolvane_repair <- function(x, width = getOption("width"), ...) {
  if (!all(repair_columns[-1L] %in% names(x))) {
    return(utils::capture.output(print(as.data.frame(x), ...)))
  }
  width <- max(as.integer(width), 20L)
  n <- nrow(x)
  if (n == 0L) return("Nothing to repair")
  show <- function(v) ifelse(is.na(v), "none", v)
  mended <- x$action %in% c("changed", "would change")
  columns <- list(
    object = show(x$object),
    field = ifelse(is.na(x$entry), show(x$field), sprintf("%s (%s)", show(x$field), x$entry)),
    action = x$action,
    what = ifelse(mended, sprintf("%s -> %s", show(x$from), show(x$to)), show(x$detail)))
  counts <- table(factor(x$action, c("changed", "would change", "failed", "left alone")))
  counts <- counts[counts > 0L]
  natural <- vapply(columns, function(v) max(text_width(c(v, "object"))), 0)
  widths <- c(min(natural[[1]], max(8L, floor(0.2 * width))),
              min(natural[[2]], max(8L, floor(0.25 * width))),
              min(natural[[3]], 12L))
  widths <- c(widths, max(8L, width - sum(widths) - 6L))
  c(wrap_text(sprintf("Repair of the lineage: %s", paste(
    sprintf("%d %s", as.integer(counts), names(counts)), collapse = ", ")), width),
    text_table(columns, widths, width, whole = 1L))
}

writable_dir <- function(path) file.access(path, 2L) == 0L

repair_columns <- c("row", "object", "field", "entry", "from", "to", "action", "detail")

# Rows of a repair's result; a planned change has the action "change".
repair_rows <- function(row = integer(), object = character(), field = character(),
                        entry = NA_character_, from = NA_character_,
                        to = NA_character_, action = "left alone",
                        detail = NA_character_, sidecar = character(), k = NA_integer_) {
  n <- length(row)
  text <- function(x) as.character(rep_len(x, n))
  data.frame(row = as.integer(row), object = text(object), field = text(field),
             entry = text(entry), from = text(from), to = text(to),
             action = text(action), detail = text(detail), sidecar = text(sidecar),
             k = as.integer(rep_len(k, n)), stringsAsFactors = FALSE)
}

# What a repair of the catalog would change (one row per changed value)
# and what it leaves alone (see repair_rows()). The planning reads the
# catalog only, with look-ups by id, so that it costs little beside the
# scan; each kind of link is planned by a function of its own.
repair_plan <- function(catalog, root) {
  v <- repair_view(catalog, root)
  links <- repair_parent_links(catalog, v)
  listed <- repair_listed(catalog, v, links)
  rbind(repair_unsound(catalog, v), repair_selves(catalog, v), repair_parents(v, links),
        repair_children(v, listed), repair_lengths(catalog, v, listed))
}

# The catalog as the planning sees it: the ids, the rows that links may be
# mended to or from (`ok`: readable, with an id that no other dataset has)
# and the location of each such row's data file below root (`here`).
repair_view <- function(catalog, root) {
  ids <- catalog$object_id
  sound <- is.na(catalog$problem) & !is.na(ids)
  dup <- sound & ids %in% ids[sound][duplicated(ids[sound])]
  ok <- sound & !dup
  here <- rep(NA_character_, nrow(catalog))
  here[ok] <- path_under(catalog$data_file[ok], root)
  list(ids = ids, sidecar = catalog$sidecar, dup = dup, ok = ok, here = here, root = root)
}

# The row of the dataset of each id that links may be mended to (NA for none).
repair_row_of <- function(v, id) which(v$ok)[match(id, v$ids[v$ok])]

# Why an id names no dataset that a link can be mended to.
repair_unknown <- function(v, id, what) {
  ifelse(id %in% v$ids[v$dup], sprintf("several datasets of the project have the %s's id", what),
         ifelse(id %in% v$ids, sprintf("the %s's sidecar or data file has a problem", what),
                sprintf("the %s is not saved in the project under that id", what)))
}

# Datasets left alone whole: those that share an id, and those whose
# sidecar or data file has a problem.
repair_unsound <- function(catalog, v) {
  shown <- function(x) strip_root(x, v$root)
  dup <- which(v$dup)
  bad <- which(!is.na(catalog$problem))
  rbind(repair_rows(dup, v$ids[dup], "object_id", detail = sprintf(
          "the id is shared by several datasets (%s), so no link to or from them is changed",
          shown(v$sidecar[dup]))),
        repair_rows(bad, ifelse(is.na(v$ids[bad]), shown(v$sidecar[bad]), v$ids[bad]),
                    NA_character_, detail = shown(catalog$problem[bad])))
}

# A dataset's own location, where it is not the place of its data file.
repair_selves <- function(catalog, v) {
  moved <- which(v$ok & (is.na(catalog$rds_self) | catalog$rds_self != v$here))
  repair_rows(moved, v$ids[moved], "rds_self", from = catalog$rds_self[moved],
              to = v$here[moved], sidecar = v$sidecar[moved], action = "change")
}

# Every link from a child that links may be mended from to a parent it
# names: the child's row, the parent's position among its parents (k), id,
# location and row (NA when no such dataset), and the field of the location.
repair_parent_links <- function(catalog, v) {
  kids <- which(v$ok)
  n <- lengths(catalog$parents[kids])
  child <- rep(kids, n)
  pid <- as.character(unlist(catalog$parents[kids], use.names = FALSE))
  list(child = child, k = sequence(n), pid = pid, row = repair_row_of(v, pid),
       location = padded(catalog$rds_parents[kids], n),
       field = ifelse(lengths(catalog$parents[child]) > 1L, merge_field("locations"),
                      "rds_parent"))
}

# A parent's location in a child's record: left alone when the parent is
# nowhere, mended when it is missing or names another file.
repair_parents <- function(v, p) {
  nowhere <- is.na(p$row)
  wrong <- which(!nowhere & (is.na(p$location) | p$location != v$here[p$row]))
  rbind(repair_rows(p$child[nowhere], v$ids[p$child[nowhere]], p$field[nowhere],
                    p$pid[nowhere], detail = repair_unknown(v, p$pid[nowhere], "parent")),
        repair_rows(p$child[wrong], v$ids[p$child[wrong]], p$field[wrong], p$pid[wrong],
                    from = p$location[wrong], to = v$here[p$row[wrong]],
                    sidecar = v$sidecar[p$child[wrong]], k = p$k[wrong], action = "change"))
}

# The children that parents list (each with its lister's row, id and
# location) and, for each link to a parent that was found, the position of
# the parent's listing of the child (`at`, NA when the parent lists none).
repair_listed <- function(catalog, v, p) {
  n <- lengths(catalog$children)
  lister <- rep(seq_len(nrow(catalog)), n)
  id <- as.character(unlist(catalog$children, use.names = FALSE))
  found <- !is.na(p$row)
  at <- match(paste(p$pid[found], v$ids[p$child[found]], sep = "\r"),
              paste(v$ids[lister], id, sep = "\r"))
  list(n = n, lister = lister, id = id, location = padded(catalog$rds_children, n),
       at = at, child = p$child[found], parent = p$row[found])
}

# A child that its parent does not list, or lists at another location, is
# mended; a child that a parent lists but that does not name it is left.
repair_children <- function(v, l) {
  unlisted <- is.na(l$at)
  at <- l$at[!unlisted]
  kid <- l$child[!unlisted]
  off <- which(is.na(l$location[at]) | l$location[at] != v$here[kid])
  lister <- l$parent[!unlisted][off]
  back <- rep(FALSE, length(l$id))
  back[at] <- TRUE
  stray <- which(l$lister %in% which(v$ok) & !back)
  why <- ifelse(is.na(repair_row_of(v, l$id[stray])), repair_unknown(v, l$id[stray], "child"),
                "the child names other parents")
  rbind(repair_rows(l$parent[unlisted], v$ids[l$parent[unlisted]], "children",
                    v$ids[l$child[unlisted]], to = v$here[l$child[unlisted]],
                    sidecar = v$sidecar[l$parent[unlisted]], action = "change"),
        repair_rows(lister, v$ids[lister], "rds_children", v$ids[kid[off]],
                    from = l$location[at[off]], to = v$here[kid[off]],
                    sidecar = v$sidecar[lister], action = "change"),
        repair_rows(l$lister[stray], v$ids[l$lister[stray]], "children", l$id[stray],
                    detail = why))
}

# A parent whose rds_children has another length than children: mended
# when every child it lists is saved in the project (and names it).
repair_lengths <- function(catalog, v, l) {
  n_loc <- lengths(catalog$rds_children)
  odd <- which(v$ok & n_loc != l$n)
  certain <- vapply(odd, function(r) all(which(l$lister == r) %in% l$at), NA)
  fix <- odd[certain]
  keep <- odd[!certain]
  rbind(repair_rows(fix, v$ids[fix], "rds_children", NA_character_,
                    from = sprintf("%d locations", n_loc[fix]),
                    to = sprintf("%d locations", l$n[fix]), sidecar = v$sidecar[fix],
                    action = "change"),
        repair_rows(keep, v$ids[keep], "rds_children", detail = sprintf(
          "children has %d ids but rds_children %d locations, and not every child is saved in the project",
          l$n[keep], n_loc[keep])))
}

# The elements of a list of character vectors, each vector cut or padded
# with NA to its length in `lengths`, as one vector.
padded <- function(values, lengths) {
  if (!all(lengths(values) == lengths)) {
    values <- Map(`length<-`, lapply(values, as.character), lengths)
  }
  as.character(unlist(values, use.names = FALSE))
}

# Makes the planned changes, one dataset at a time, each under its lock and
# to the record as it is then (a change whose dataset changed meanwhile so
# that it no longer applies is left out).
apply_repairs <- function(changes) {
  for (s in unique(changes$sidecar)) {
    mine <- which(changes$sidecar == s)
    done <- tryCatch({
      update_folvex(s, function(r) apply_changes(r, changes[mine, , drop = FALSE]))
      NULL
    }, tolvane_error = function(e) conditionMessage(e))
    if (!is.null(done)) {
      changes$action[mine] <- "failed"
      changes$detail[mine] <- done
    }
  }
  changes
}

apply_changes <- function(record, changes) {
  for (i in seq_len(nrow(changes))) {
    ch <- changes[i, ]
    if (ch$field == "rds_self") {
      record$rds_self <- ch$to
    } else if (ch$field %in% c("rds_parent", merge_field("locations"))) {
      parents <- record_parents(record)
      if (identical(parents$parent_id[ch$k], ch$entry)) {
        record <- set_parent_location(record, ch$k, ch$to)
      }
    } else if (ch$field %in% c("children", "rds_children")) {
      record <- with_child(record, ch$entry, ch$to)
    }
  }
  record
}
