#!/bin/sh
echo "olvet is not built yet."
