"""Group-data picker: the dialog `Fulgrath.LoadGroupDataClass` and its form `Ambrevold`."""
