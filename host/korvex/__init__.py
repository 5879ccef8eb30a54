"""Stand-in for the korvex imaging platform: just enough of the host to run extensions."""
