# The sidecar: the small file beside a saved dataset that holds its record
# and log. Its layout (version 2) is an RDS file of this list, in this order:
#
# * format: "tolvane-sidecar";
# * version: 2L;
# * record, log: the dataset's folvex record and processing log;
# * data_file: the data file's base name (it lives in the sidecar's
#   directory);
# * data_size: the data file's size in bytes when it was saved;
# * data_format: how the data file is written, "rds" or "qs2";
# * data_class: the container's class (class(x)[1]);
# * time_zone: the saving session's time zone (Sys.timezone()), NA when
#   unknown;
# * utc_offset: its offset from UTC at the time of the save ("+0100").
#
# Version 1 had the first six parts; read_sidecar() gives it in the version 2
# shape, with data_format "rds" and NA for the three others.
#
# Last comes the save generation (see generation.R), `generation`: how many
# times the sidecar was written (by saves, updates and registrations), a
# whole number. A sidecar written before the generation was kept has none,
# and reads with generation 0.
#
# The names of sidecars follow sidecar_path() and is_sidecar_name().

sidecar_format <- "tolvane-sidecar"

# The version written, and every version read.
current_sidecar_version <- 2L
sidecar_version <- c(1L, current_sidecar_version)

sidecar_parts_v2 <- c("format", "version", "record", "log", "data_file",
                      "data_size", "data_format", "data_class", "time_zone",
                      "utc_offset")

data_formats <- c("rds", "qs2")

# What a version-1 sidecar, which lacks the last four parts, reads as: data
# saved with saveRDS() by a container of unknown class, at an unknown time
# zone.
sidecar_v1_defaults <- list(data_format = "rds", data_class = NA_character_,
                            time_zone = NA_character_, utc_offset = NA_character_)

is_sidecar_name <- function(path) grepl("\\.folvex\\.rds$", path)

sidecar_content <- function(record, log, data_file, data_size,
                            data_format = "rds", data_class = NA_character_,
                            time_zone = session_time_zone(),
                            utc_offset = session_utc_offset(),
                            generation = 1L) {
  list(format = sidecar_format, version = current_sidecar_version, record = record,
       log = log, data_file = data_file, data_size = as.double(data_size),
       data_format = data_format, data_class = as.character(data_class),
       time_zone = time_zone, utc_offset = utc_offset,
       generation = as.integer(generation))
}

# A sound sidecar's content in the version 2 shape.
sidecar_shape <- function(content) {
  if (!identical(as.integer(content[["version"]]), 2L)) {
    content <- c(list(format = content$format, version = as.integer(content$version),
                      record = content$record, log = content$log,
                      data_file = content$data_file, data_size = content$data_size),
                 sidecar_v1_defaults)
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

# The content of a sidecar in the version 2 shape, or a string saying why it
# is not a usable one. Only the failing case looks further (directory,
# permission), so that a scan of good sidecars pays for readRDS() and a few
# checks alone.
read_sidecar <- function(sidecar) {
  content <- tryCatch(readRDS(sidecar), error = function(e) e,
                      warning = function(w) w)
  if (inherits(content, "condition")) return(unreadable_reason(sidecar, content))
  problem <- sidecar_problem(content)
  if (!is.null(problem)) return(problem)
  sidecar_shape(content)
}

unreadable_reason <- function(sidecar, cnd) {
  if (dir.exists(sidecar)) return("it is a directory, not a sidecar file")
  if (!file.exists(sidecar)) return("the sidecar does not exist")
  if (file.access(sidecar, 4L) != 0L) return("the sidecar cannot be read (no read permission)")
  size <- file.size(sidecar)
  if (!is.na(size) && size == 0) return("the sidecar is empty")
  msg <- gsub("\\s+", " ", conditionMessage(cnd))
  sprintf("the sidecar is not a complete RDS file (%s)", msg)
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
  for (part in c("data_class", "time_zone", "utc_offset")) {
    value <- content[[part]]
    if (!is.character(value) || length(value) != 1L) {
      return(sprintf("the sidecar's `%s` is not a single string: it is %s",
                     part, describe_value(value)))
    }
  }
  generation_problem(content[["generation"]])
}

is_one_string <- function(x) is.character(x) && length(x) == 1L && !is.na(x)

read_sidecar_or_stop <- function(sidecar) {
  content <- read_sidecar(sidecar)
  if (is.character(content)) {
    abort("sidecar", sprintf("cannot read the record of %s: %s",
                             shown_path(sidecar), content),
          data = list(path = sidecar))
  }
  content
}
