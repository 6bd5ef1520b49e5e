#!/bin/sh
# An example Run= command for Tavlo's [Alerts]: tells someone by e-mail
# (sendmail) or a web hook (curl) when an alert is raised or cleared.
#
#   Run=/usr/local/bin/tavlo-alert mail ops@example.org
#   Run=/usr/local/bin/tavlo-alert hook https://hooks.example.org/tavlo
#
# Tavlo starts it with no shell in between and the alert in the environment:
# TAVLO_ALERT (raised/cleared), TAVLO_KIND (above/below/silent),
# TAVLO_CHANNEL, TAVLO_NAME, TAVLO_VALUE, TAVLO_UNIT, TAVLO_LIMIT,
# TAVLO_SINCE (ISO 8601), TAVLO_URL, TAVLO_TEXT (the log's line). It is
# ended after 30 s; a status other than 0 and the first line it prints
# reach Tavlo's log.
set -eu
how=${1:?"say mail ADDRESS or hook URL"}
to=${2:?"say where to"}
# One line, whatever the settings' names held.
text=$(printf '%s' "${TAVLO_TEXT:-}" | tr -d '\r\n')
case "$how" in
  mail)
    {
      printf 'To: %s\n' "$to"
      printf 'Subject: Tavlo: %s\n' "$text"
      printf 'Content-Type: text/plain; charset=utf-8\n\n'
      printf '%s\n\nChannel %s (%s): %s %s, line %s, since %s\nDevice: %s\n' \
        "$text" "${TAVLO_CHANNEL:-}" "${TAVLO_NAME:-}" "${TAVLO_VALUE:-}" "${TAVLO_UNIT:-}" \
        "${TAVLO_LIMIT:-}" "${TAVLO_SINCE:-}" "${TAVLO_URL:-}"
    } | /usr/sbin/sendmail -t
    ;;
  hook)
    # Form fields: curl encodes each value, so no text can break the request.
    curl -fsS --max-time 20 -o /dev/null \
      --data-urlencode "alert=${TAVLO_ALERT:-}" --data-urlencode "kind=${TAVLO_KIND:-}" \
      --data-urlencode "channel=${TAVLO_CHANNEL:-}" --data-urlencode "name=${TAVLO_NAME:-}" \
      --data-urlencode "value=${TAVLO_VALUE:-}" --data-urlencode "unit=${TAVLO_UNIT:-}" \
      --data-urlencode "limit=${TAVLO_LIMIT:-}" --data-urlencode "since=${TAVLO_SINCE:-}" \
      --data-urlencode "text=$text" "$to"
    ;;
  *)
    echo "unknown way to tell: $how (mail or hook)" >&2
    exit 2
    ;;
esac
