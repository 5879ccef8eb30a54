"""Extension SDK of the korvex platform (stand-in)."""
