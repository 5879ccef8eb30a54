"""Custom loader settings dialog (`tessivar`) and loader code editor (`quennic`)."""
