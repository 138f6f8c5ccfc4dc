# The session's clock, as the sidecars and the JSON documents record it
# beside the local times of records and log entries, so that a reader
# outside R can place those times.

# The session's time zone, as Sys.timezone() gives it, NA when unknown. The
# usual places are looked at first (TZ, the link /etc/localtime), because
# Sys.timezone() asks timedatectl, which writes to the console where systemd
# does not run.
session_time_zone <- function() {
  tz <- Sys.getenv("TZ")
  if (!nzchar(tz)) {
    link <- Sys.readlink("/etc/localtime")
    tz <- if (!is.na(link) && grepl("zoneinfo/", link)) sub(".*zoneinfo/", "", link) else ""
  }
  if (!nzchar(tz)) {
    tz <- tryCatch(Sys.timezone(), error = function(e) NA_character_,
                   warning = function(w) NA_character_)
  }
  if (!is.character(tz) || length(tz) != 1L || identical(tz, "")) NA_character_ else tz
}

# The session's offset from UTC now, such as "+0100".
session_utc_offset <- function() format(Sys.time(), "%z")
