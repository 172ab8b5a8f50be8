// Marks the visitor's own system on the download page ("Your device"). Rougher than the app's own
// detection on purpose: any "Mac" that is not a touch iPad is a Mac, any "Win" is Windows.
(function markDevice() {
  var ua = navigator.userAgent || '';
  var os = null;
  if (/iPad|iPhone|iPod/.test(ua) || (navigator.platform === 'MacIntel' && navigator.maxTouchPoints > 1)) os = 'ios';
  else if (ua.indexOf('Android') >= 0) os = 'android';
  else if (ua.indexOf('Mac') >= 0) os = 'mac';
  else if (ua.indexOf('Win') >= 0) os = 'windows';
  else if (ua.indexOf('Linux') >= 0) os = 'linux';
  if (!os) return;
  var card = document.querySelector('[data-os="' + os + '"]');
  var heading = card && card.querySelector('h3');
  if (!card) return;
  card.classList.add('rec');
  if (heading) heading.insertAdjacentHTML('beforeend', '<span class="rec-tag">Your device</span>');
})();
