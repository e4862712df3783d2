// The product's own web addresses, kept in one place.
export const SITE_URL = "https://zephlin.cloud";
export const DOCS_URL = `${SITE_URL}/docs`;
