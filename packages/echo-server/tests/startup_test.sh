#!/bin/sh
echo "startup tests pending" >&2
exit 1
