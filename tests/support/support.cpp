// Anchor of the shared test-support library; the helpers live beside it.
