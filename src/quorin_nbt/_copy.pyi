"""Deep copies of tag trees in one native pass; no Python-level API."""
