"""Durable steps: named units of work inside one job attempt whose results survive retries."""
