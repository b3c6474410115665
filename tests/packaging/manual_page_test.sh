#!/usr/bin/env bash
# The service's manual page renders without a warning from man and groff (what lintian reads
# too), and names every route of the route table, so a route added there and not to the page
# fails here.
#
#   manual_page_test.sh PAGE ROUTE_TABLE
set -uo pipefail

page=${1:?usage: manual_page_test.sh PAGE ROUTE_TABLE}
table=${2:?usage: manual_page_test.sh PAGE ROUTE_TABLE}
failed=0

warnings=$(LC_ALL=C.UTF-8 MANWIDTH=80 man --warnings -E UTF-8 -l -Tutf8 -Z "$page" 2>&1 >/dev/null)
if [ -n "$warnings" ]; then
  echo "FAIL: $page renders with warnings:"
  echo "$warnings"
  failed=1
fi

routes=$(grep -o 'router\.handle("[^"]*"' "$table" | sed 's/^router\.handle("//; s/"$//')
[ -n "$routes" ] || {
  echo "FAIL: no route found in $table"
  exit 1
}
checked=0
for route in $routes; do
  checked=$((checked + 1))
  # An item of the route list: .B or .BI, the method, the path, then its query or the end.
  if ! grep -Eq "^\.BI? \"?(GET|POST) $route([?\" ]|$)" "$page"; then
    echo "FAIL: $page does not describe $route"
    failed=1
  fi
done
echo "$checked routes checked"
exit $failed
