// Template texts may carry markup; only this small allow-list reaches the DOM.
(function (root) {
  'use strict';
  const ZWeb = root.ZWeb || (root.ZWeb = {});

  const ALLOWED_TAGS = ['h1', 'h2', 'h3', 'h4', 'h5', 'h6', 'b', 'i', 'br', 'p', 'ul', 'ol', 'li'];

  function makeSanitizer(purify) {
    if (!purify || typeof purify.sanitize !== 'function') {
      throw new Error('sanitizer library missing');
    }
    const config = {
      ALLOWED_TAGS,
      ALLOWED_ATTR: [],          // no attribute at all: nothing that can run script or restyle
      ALLOW_DATA_ATTR: false,
      ALLOW_ARIA_ATTR: false,
      KEEP_CONTENT: true,        // a removed tag keeps its text
      RETURN_TRUSTED_TYPE: false,
    };
    return function sanitize(value) {
      if (value === undefined || value === null) return '';
      return purify.sanitize(String(value), config);
    };
  }

  // Only plain relative paths or http(s) URLs may become a link or an image source.
  function safeUrl(value, baseHref) {
    if (typeof value !== 'string') return null;
    const text = value.trim();
    if (text === '' || /[\u0000-\u001f]/.test(text)) return null;
    let url;
    try {
      url = new URL(text, baseHref || 'http://localhost/');
    } catch (e) {
      return null;
    }
    if (url.protocol !== 'http:' && url.protocol !== 'https:') return null;
    return text;
  }

  // A colour from a template only ever becomes a hex colour, never free CSS.
  function safeColor(value) {
    if (typeof value !== 'string') return null;
    const text = value.trim();
    return /^#(?:[0-9a-fA-F]{3}|[0-9a-fA-F]{6})$/.test(text) ? text : null;
  }

  ZWeb.sanitize = { ALLOWED_TAGS, makeSanitizer, safeUrl, safeColor };
})(typeof window !== 'undefined' ? window : globalThis);
