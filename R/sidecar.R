# The sidecar: the small file beside a saved dataset that holds its record
# and log.


sidecar_format <- "tolvane-sidecar"

sidecar_version <- 1L

is_sidecar_name <- function(path) grepl("\\.folvex\\.rds$", path)

sidecar_content <- function(record, log, data_file, data_size) {
  list(format = sidecar_format, version = sidecar_version, record = record,
       log = log, data_file = data_file, data_size = data_size)
}

# The content of a sidecar, or a string saying why it is not a usable one.
# Only the failing case looks further (directory, permission), so that a scan
# of good sidecars pays for readRDS() and a few checks alone.
read_sidecar <- function(sidecar) {
  content <- tryCatch(readRDS(sidecar), error = function(e) e,
                      warning = function(w) w)
  if (inherits(content, "condition")) return(unreadable_reason(sidecar, content))
  sidecar_problem(content) %||% content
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

# NULL for a sound sidecar's content, otherwise what is wrong with it.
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
  if (!is.character(file) || length(file) != 1L || is.na(file)) {
    return("the sidecar does not name its data file")
  }
  NULL
}

read_sidecar_or_stop <- function(sidecar) {
  content <- read_sidecar(sidecar)
  if (is.character(content)) {
    stop(sprintf("cannot read the record of %s: %s",
                 encodeString(sidecar, quote = "\""), content), call. = FALSE)
  }
  content
}
