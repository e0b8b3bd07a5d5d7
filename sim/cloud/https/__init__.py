"""HTTPS side of the cloud double."""
