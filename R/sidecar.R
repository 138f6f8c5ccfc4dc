# The sidecar: the small file beside a saved dataset that holds its record
# and log. Its layout (version 3) is a checked RDS file (see files.R: the
# serialization, then a trailer with its length and xxhash64) of this list,
# in this order:
#
# * format: "tolvane-sidecar";
# * version: 3L;
# * record, log: the dataset's folvex record and processing log;
# * data_file: the data file's base name (it lives in the sidecar's
#   directory, and the sidecar's own name is sidecar_path() of it);
# * data_size: the data file's size in bytes when it was saved;
# * data_format: how the data file is written, "rds" or "qs2";
# * data_class: the container's class (class(x)[1]);
# * time_zone: the saving session's time zone (Sys.timezone()), NA when
#   unknown;
# * utc_offset: its offset from UTC at the time of the save ("+0100");
# * data_checksum: the data file's checksum (16 hexadecimal digits, see
#   data_checksum()), taken from the file written; NA when unknown (a
#   sidecar of an earlier version that an update rewrote);
# * data_time: when the data file was written (its modification time, UTC,
#   "2026-12-21 10:15:03.250 UTC"), NA when unknown.
#
# Versions 1 and 2 were gzip-compressed RDS files without a checksum: they
# are read once their gzip CRC and length check out. Version 1 had the first
# six parts, version 2 the first ten; read_sidecar() gives both in the
# version 3 shape, version 1 with data_format "rds" and NA for the others.
#
# Last comes the save generation (see generation.R), `generation`: how many
# times the sidecar was written (by saves, updates and registrations), a
# whole number. A sidecar written before the generation was kept has none,
# and reads with generation 0.
#
# The names of sidecars follow sidecar_path() and is_sidecar_name().

sidecar_format <- "tolvane-sidecar"

# The version written, and every version read.
current_sidecar_version <- 3L
sidecar_version <- c(1L, 2L, current_sidecar_version)

sidecar_parts_v2 <- c("format", "version", "record", "log", "data_file",
                      "data_size", "data_format", "data_class", "time_zone",
                      "utc_offset")

data_formats <- c("rds", "qs2")

# What a version-1 sidecar, which lacks the last four parts, reads as: data
# saved with saveRDS() by a container of unknown class, at an unknown time
# zone.
sidecar_v1_defaults <- list(data_format = "rds", data_class = NA_character_,
                            time_zone = NA_character_, utc_offset = NA_character_)

# What a sidecar of version 1 or 2 reads as for the parts of version 3.
sidecar_v2_defaults <- list(data_checksum = NA_character_, data_time = NA_character_)

is_sidecar_name <- function(path) {
  named <- endsWith(as.character(path), ".folvex.rds")
  !is.na(named) & named
}

# The name of the sidecar of a data file's name (see sidecar_path()).
sidecar_name_for <- function(path) {
  if (is_sidecar_name(path)) return(path)
  sub("(\\.[rR][dD][sS])?$", ".folvex.rds", path, perl = TRUE)
}

sidecar_content <- function(record, log, data_file, data_size,
                            data_format = "rds", data_class = NA_character_,
                            time_zone = session_time_zone(),
                            utc_offset = session_utc_offset(),
                            data_checksum = NA_character_,
                            data_time = NA_character_, generation = 1L) {
  list(format = sidecar_format, version = current_sidecar_version, record = record,
       log = log, data_file = data_file, data_size = as.double(data_size),
       data_format = data_format, data_class = as.character(data_class),
       time_zone = time_zone, utc_offset = utc_offset,
       data_checksum = as.character(data_checksum), data_time = as.character(data_time),
       generation = as.integer(generation))
}

# The parts of a sidecar that identify its data file, taken from the file
# just written (`file`, the temporary file renamed into place after).
data_identity <- function(file, format) {
  list(data_checksum = data_checksum(file, format),
       data_time = format_file_time(file.mtime(file)))
}

# The checksum of a data file that its sidecar records. An RDS file's is the
# xxhash64 of all its bytes. A qs2 file's is the xxhash64 of its 24-byte
# header alone: the header holds qs2's own hash of every byte after it,
# which qs2::qs_read(validate_checksum = TRUE) checks before it
# deserializes anything, so the chain covers every byte while a read hashes
# the file once, not twice (a second pass would cost qs2's fast reads 15%).
data_checksum <- function(file, format) {
  if (identical(format, "qs2")) {
    header <- readBin(file, "raw", 24L)
    if (length(header) < 24L) return(NA_character_)
    return(xxhash64_bytes(header))
  }
  file_xxhash64(file)
}

format_file_time <- function(time) {
  if (is.na(time)) return(NA_character_)
  format(time, "%Y-%m-%d %H:%M:%OS3 UTC", tz = "UTC")
}

# A writer of a sidecar's content for write_temp().
sidecar_writer <- function(content) {
  content$version <- current_sidecar_version
  checked_rds_writer(content)
}

write_sidecar_atomic <- function(sidecar, content) {
  write_atomic(sidecar, sidecar_writer(content))
}

# A sound sidecar's content in the version 3 shape.
sidecar_shape <- function(content) {
  version <- as.integer(content[["version"]])
  if (identical(version, 2L)) {
    generation <- content["generation"]
    content <- c(content[sidecar_parts_v2], sidecar_v2_defaults)
    if (!is.null(generation[[1L]])) content <- c(content, generation)
  } else if (!identical(version, current_sidecar_version)) {
    content <- c(list(format = content$format, version = version,
                      record = content$record, log = content$log,
                      data_file = content$data_file, data_size = content$data_size),
                 sidecar_v1_defaults, sidecar_v2_defaults)
  }
  with_generation(content)
}

# ---- The save generation ----------------------------------------------------

# The generation a sidecar written before it was kept reads with.
sidecar_generation_default <- 0L

with_generation <- function(content) {
  if (is.null(content[["generation"]])) {
    content["generation"] <- list(sidecar_generation_default)
  }
  content
}

# The generation of a sidecar's content as the next write of it records.
next_generation <- function(content) {
  as.integer(with_generation(content)[["generation"]]) + 1L
}

generation_problem <- function(value) {
  if (is.null(value)) return(NULL)
  if (!is.numeric(value) || length(value) != 1L || is.na(value) || value < 0 ||
      value != round(value) || value > .Machine$integer.max) {
    return(sprintf("the sidecar's `generation` is not a count of its writes: it is %s",
                   describe_value(value)))
  }
  NULL
}

# ---- Reading ----------------------------------------------------------------

# The content of a sidecar in the version 3 shape, or a string saying why it
# is not a usable one (see read_sidecars(), which decides).
read_sidecar <- function(sidecar, keep = FALSE) {
  read <- read_sidecars(sidecar)
  if (!is.na(read$problem)) return(read$problem)
  content <- read$content[[1L]]
  if (!is.na(read$unsound)) {
    if (!keep) return(read$unsound)
    attr(content, "problem") <- read$unsound
  }
  content
}

# The one place that decides whether sidecars are sound, for many at once:
# each one's bytes check out (their checksum, or for versions 1 and 2 their
# gzip CRC and length) before they are unserialized; its parts are those of
# its version (sidecar_problem()); it is the sidecar of the data file it
# names; and its record and log are ones that update_folvex() and
# update_processing_log() would accept (content_problems()). Gives the
# contents in the version 3 shape (NULL for an unusable sidecar), `problem`
# (why a sidecar is unusable, NA for a usable one) and `unsound` (the fault
# of a usable sidecar's record or log, which the readers refuse and the
# catalog shows beside its fields; NA when there is none). A sidecar is
# read whole with readBin(), so that one that cannot be opened (a
# directory, a dangling link, one deleted during a scan) never leaves a
# connection open.
read_sidecars <- function(files) {
  n <- length(files)
  content <- vector("list", n)
  problem <- rep(NA_character_, n)
  for (i in seq_len(n)) {
    got <- sidecar_parts(files[[i]])
    if (is.character(got)) problem[[i]] <- got else content[i] <- list(got)
  }
  unsound <- rep(NA_character_, n)
  usable <- which(is.na(problem))
  unsound[usable] <- content_problems(content[usable])
  list(content = content, problem = problem, unsound = unsound)
}

# One sidecar's content in the version 3 shape, its bytes and parts checked,
# or why it is not usable.
sidecar_parts <- function(sidecar) {
  read <- read_checked_rds(sidecar, "the sidecar", gzip = TRUE)
  if (is.character(read)) return(read)
  content <- read$value
  problem <- sidecar_problem(content)
  if (!is.null(problem)) return(problem)
  if (!read$checksum && content$version >= 3L) {
    return(sprintf(paste0("the sidecar says it has version %d but has no checksum ",
                          "(a sidecar of that version always has one)"), content$version))
  }
  if (is_sidecar_name(content$data_file)) {
    return(sprintf("the sidecar names a sidecar, %s, as its data file",
                   shown_path(content$data_file)))
  }
  own <- sidecar_name_for(content$data_file)
  if (!identical(own, basename(sidecar))) {
    return(sprintf(paste0(
      "the sidecar names the data file %s, whose sidecar is %s, not this ",
      "file (was it renamed, or swapped with another?)"),
      shown_path(content$data_file), shown_path(own)))
  }
  sidecar_shape(content)
}

# What is wrong with each sidecar's record or log, by the rules that
# update_folvex() and update_processing_log() apply (NA where nothing is),
# for the contents of many sidecars at once: the log entries of all of them
# are checked in one pass, so that a catalog's scan pays little for it. The
# values of a log's parameters are the one thing left out: a save keeps any
# R value there (a fitted function, say), which only the JSON writer
# refuses.
content_problems <- function(contents) {
  n <- length(contents)
  out <- rep(NA_character_, n)
  sound <- records_sound(lapply(contents, `[[`, "record"))
  for (i in seq_len(n)) {
    record <- contents[[i]]$record
    id <- record[["object_id"]]
    if (!is_one_string(id) || !nzchar(id)) {
      out[[i]] <- sprintf("the sidecar's record has no `object_id` (it is %s)",
                          describe_value(id))
    } else if (!sound[[i]]) {
      found <- folvex_problems(record)
      if (nrow(found)) {
        out[[i]] <- sprintf("the sidecar's record is malformed (%s)", paste0(
          ifelse(is.na(found$field), "", paste0("`", found$field, "` ")),
          found$problem, collapse = "; "))
      }
    }
  }
  logs <- lapply(contents, `[[`, "log")
  shape <- lapply(logs, log_shape_problem)
  bad_shape <- !vapply(shape, is.null, NA)
  take <- is.na(out) & bad_shape
  out[take] <- sprintf("the sidecar's log is malformed (%s)", unlist(shape[take]))
  fine <- which(!bad_shape)
  ok <- entries_ok(unlist(logs[fine], recursive = FALSE, use.names = FALSE), params = FALSE)
  owner <- rep.int(fine, lengths(logs[fine]))
  for (i in intersect(unique(owner[!ok]), which(is.na(out)))) {
    found <- log_problems(logs[[i]])
    if (!nrow(found)) next
    where <- ifelse(is.na(found$entry), "",
                    sprintf("entry %d%s: ", found$entry,
                            ifelse(is.na(found$field), "", paste0(" `", found$field, "`"))))
    out[[i]] <- sprintf("the sidecar's log is malformed (%s)",
                        paste0(where, found$problem, collapse = "; "))
  }
  out
}

# NULL for a sound sidecar's content (of any version read), otherwise what
# is wrong with it.
sidecar_problem <- function(content) {
  fmt <- if (is.list(content) && !is.object(content)) content[["format"]]
  if (length(fmt) != 1L || !is.atomic(fmt) || !fmt %in% sidecar_format) {
    return(sprintf("the file is not a Tolvane sidecar: it holds %s",
                   describe_value(content)))
  }
  version <- content[["version"]]
  if (length(version) != 1L || !is.atomic(version) || !version %in% sidecar_version) {
    return(sprintf("the sidecar has version %s, which this version of Tolvane cannot read",
                   format(content[["version"]])))
  }
  record <- content[["record"]]
  if (!is.list(record) || !validate_folvex(record)) {
    return(sprintf("the sidecar's record is not a folvex record: %s",
                   describe_non_record(record)))
  }
  log <- content[["log"]]
  if (!is.list(log) || is.object(log)) {
    return(sprintf("the sidecar's log is not a list of entries: it is %s",
                   describe_value(log)))
  }
  file <- content[["data_file"]]
  if (!is_one_string(file)) {
    return("the sidecar does not name its data file")
  }
  # the data file lives beside its sidecar: a name with a directory part
  # would lead a reader elsewhere
  if (!nzchar(file) || grepl("[/\\]", file) || file %in% c(".", "..")) {
    return(sprintf("the sidecar's `data_file` is not a file name in its directory: %s",
                   shown_path(file)))
  }
  if (version == 1L) return(NULL)
  size <- content[["data_size"]]
  if (!is.numeric(size) || length(size) != 1L || is.na(size) || size < 0) {
    return(sprintf("the sidecar's `data_size` is not a size in bytes: it is %s",
                   describe_value(size)))
  }
  data_format <- content[["data_format"]]
  if (!is_one_string(data_format) || !data_format %in% data_formats) {
    return(sprintf(paste0("the sidecar names the data format %s, which this ",
                          "version of Tolvane cannot read (it reads %s)"),
                   if (is_one_string(data_format)) shown_path(data_format) else describe_value(data_format),
                   paste0("\"", data_formats, "\"", collapse = " and ")))
  }
  strings <- c("data_class", "time_zone", "utc_offset",
               if (version >= 3L) c("data_checksum", "data_time"))
  for (part in strings) {
    value <- content[[part]]
    if (!is.character(value) || length(value) != 1L) {
      return(sprintf("the sidecar's `%s` is not a single string: it is %s",
                     part, describe_value(value)))
    }
  }
  if (version >= 3L && !is.na(content$data_checksum) &&
      !grepl("^[0-9a-f]{16}$", content$data_checksum)) {
    return(sprintf("the sidecar's `data_checksum` is not an xxhash64 (16 hexadecimal digits): %s",
                   shown_path(content$data_checksum)))
  }
  generation_problem(content[["generation"]])
}

is_one_string <- function(x) is.character(x) && length(x) == 1L && !is.na(x)

read_sidecar_or_stop <- function(sidecar, keep = FALSE) {
  content <- read_sidecar(sidecar, keep)
  if (is.character(content)) {
    abort("sidecar", sprintf("cannot read the record of %s: %s",
                             shown_path(sidecar), content),
          data = list(path = sidecar))
  }
  content
}
